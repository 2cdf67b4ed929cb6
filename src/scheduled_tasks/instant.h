// Instants of the scheduled-task records: UTC points with nanosecond
// precision, and their RFC 3339 text form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::scheduled_tasks {

// Whole seconds since 1970-01-01T00:00:00Z plus nanoseconds (0..999999999).
// Only seconds in [kMinInstantSeconds, kMaxInstantSeconds] are representable
// (from -009999-01-02T01:59:59Z to 9999-12-30T22:00:00Z).
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;

  friend bool operator==(const Instant&, const Instant&) = default;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

inline constexpr int64_t kMinInstantSeconds = -377705023201;
inline constexpr int64_t kMaxInstantSeconds = 253402207200;

bool instant_in_range(const Instant& t);

// `t` plus whole seconds; none when the result leaves the representable range.
std::optional<Instant> add_seconds(const Instant& t, int64_t seconds);

// Written form: "YYYY-MM-DDTHH:MM:SS[.fraction]Z", the fraction's trailing
// zeros removed and the fraction left out when zero; years before year 0 are
// "-" and six digits. Never fails for a representable instant.
std::string format_timestamp(const Instant& t);
void append_timestamp(std::string& out, const Instant& t);
// The same text at `p`, which has room for kMaxTimestampLength bytes; gives
// the end of the text.
inline constexpr size_t kMaxTimestampLength = 40;
char* write_timestamp(char* p, const Instant& t);

// RFC 3339 date-time with "Z" or a numeric offset, up to nine fraction
// digits; the offset is applied. The written form of years outside 0..9999
// ("-" or "+" and six digits) reads too, so every written instant reads back.
// Taken exactly: no surrounding white space.
std::optional<Instant> read_timestamp(std::string_view text, std::string* error = nullptr);

// Null, absent, empty or blank text: none (`ok` stays true). Other text must
// be an instant; on failure `ok` is false and `error` says why.
std::optional<Instant> read_optional_timestamp(const Json* value, bool& ok, std::string* error = nullptr);

// Proleptic Gregorian calendar helpers shared with the schedule code.
int64_t days_from_civil(int64_t year, unsigned month, unsigned day);
void civil_from_days(int64_t days, int64_t& year, unsigned& month, unsigned& day);
unsigned days_in_month(int64_t year, unsigned month);

}  // namespace qm::scheduled_tasks
