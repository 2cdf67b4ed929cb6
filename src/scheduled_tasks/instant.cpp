/*
 * Converts between timestamp text and an instant, held as seconds since 1970 plus nanoseconds.
 * Writing splits the seconds into a day and a time of day and turns the day into a calendar date;
 * reading checks the text field by field, turns the date into a day number and subtracts the UTC
 * offset. Both directions use the same proleptic Gregorian day arithmetic, so dates before 1970
 * work too. Output is in UTC, and the last date written is cached per thread.
 */
#include "scheduled_tasks/instant.h"

#include <cstdio>
#include <cstring>

#include "base/text.h"

namespace qm::scheduled_tasks {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

// Rounds down where C++ division rounds towards zero: -1 / 86400 gives -1, so a second before 1970
// falls on the day before, with a remainder that is not negative.
int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `width` digits at `pos`.
bool read_digits(std::string_view s, size_t& pos, size_t width, int64_t& out) {
  // `pos` and `out` change only on success.
  if (pos + width > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < width; ++i) {
    const char c = s[pos + i];
    if (!is_digit(c)) return false;
    v = v * 10 + (c - '0');
  }
  pos += width;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char a, char b = 0) {
  if (pos >= s.size()) return false;
  if (s[pos] != a && (b == 0 || s[pos] != b)) return false;
  ++pos;
  return true;
}

std::optional<Instant> fail(std::string* error, const char* why) {
  if (error) *error = why;
  return std::nullopt;
}

}  // namespace

bool instant_in_range(const Instant& t) {
  return t.seconds >= kMinInstantSeconds && t.seconds <= kMaxInstantSeconds && t.nanos < 1000000000u;
}

std::optional<Instant> add_seconds(const Instant& t, int64_t seconds) {
  int64_t sum = 0;
  if (__builtin_add_overflow(t.seconds, seconds, &sum)) return std::nullopt;
  Instant out{sum, t.nanos};
  if (!instant_in_range(out)) return std::nullopt;
  return out;
}

// Counts years from March, so a leap day comes last in its year and shifts no later month; January
// and February belong to the year before. An era is 400 years or 146097 days. For 1970-01-01: year
// 1969, era 4, year of era 369, day of year 306, day of era 135080, and 4 * 146097 + 135080 -
// 719468 = 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For day 0: (135080 - 92 + 3 - 0) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  // `mp` counts from March as 0, so 10 and 11 are January and February, for which the year goes up
  // by one below.
  month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2);
}

unsigned days_in_month(int64_t year, unsigned month) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return leap ? 29 : 28;
  }
  // The modulo keeps the index inside the table even for a month out of range.
  return kDays[(month - 1) % 12];
}

namespace {

char* put_digits(char* p, uint64_t value, int width) {
  // Fills from the right with leading zeros; digits beyond `width` would be dropped.
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

char* put_two_digits(char* p, unsigned value) {
  p[0] = static_cast<char>('0' + value / 10);
  p[1] = static_cast<char>('0' + value % 10);
  return p + 2;
}

// "YYYY-MM-DDT" (or the six-digit signed year) of a day since 1970.
size_t write_date(char* p, int64_t days) {
  int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char* const start = p;
  if (year >= 0 && year <= 9999) {
    p = put_digits(p, static_cast<uint64_t>(year), 4);
  } else {
    *p++ = year < 0 ? '-' : '+';
    const uint64_t magnitude = year < 0 ? static_cast<uint64_t>(-year) : static_cast<uint64_t>(year);
    p = put_digits(p, magnitude, 6);
  }
  *p++ = '-';
  p = put_two_digits(p, month);
  *p++ = '-';
  p = put_two_digits(p, day);
  *p++ = 'T';
  return static_cast<size_t>(p - start);
}

}  // namespace

// Stores write thousands of these per change, most of them of a few days:
// the last day's text is kept, and digits are placed by hand.
char* write_timestamp(char* p, const Instant& t) {
  const int64_t days = floor_div(t.seconds, kSecondsPerDay);
  // Between 0 and 86399 thanks to the floor: second -1 gives day -1 and 86399, written as
  // 1969-12-31T23:59:59Z.
  const unsigned secs = static_cast<unsigned>(t.seconds - days * kSecondsPerDay);
  // No day number can equal this start value, since days are seconds divided by 86400, so the
  // first call always fills the cache. Being per thread, it needs no lock.
  thread_local int64_t last_days = INT64_MIN;
  thread_local char last_date[16];
  thread_local size_t last_date_length = 0;
  if (days != last_days) {
    last_date_length = write_date(last_date, days);
    last_days = days;
  }
  // Copies all 16 bytes whatever the date's length. The surplus is overwritten below, as the
  // shortest timestamp has 20 characters.
  std::memcpy(p, last_date, sizeof last_date);
  p += last_date_length;
  p = put_two_digits(p, secs / 3600);
  *p++ = ':';
  p = put_two_digits(p, secs / 60 % 60);
  *p++ = ':';
  p = put_two_digits(p, secs % 60);
  if (t.nanos != 0) {
    *p++ = '.';
    uint32_t nanos = t.nanos;
    int width = 9;
    // Drops trailing zeros but keeps leading ones through the width: 5000000 becomes 5 with width
    // 3, written as ".005". The loop ends because nanos is not zero here.
    while (nanos % 10 == 0) {
      nanos /= 10;
      --width;
    }
    p = put_digits(p, nanos, width);
  }
  *p++ = 'Z';
  return p;
}

void append_timestamp(std::string& out, const Instant& t) {
  char buf[kMaxTimestampLength];
  out.append(buf, static_cast<size_t>(write_timestamp(buf, t) - buf));
}

std::string format_timestamp(const Instant& t) {
  std::string out;
  append_timestamp(out, t);
  return out;
}

std::optional<Instant> read_timestamp(std::string_view s, std::string* error) {
  size_t pos = 0;
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool negative_year = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative_year = s[0] == '-';
    ++pos;
    if (!read_digits(s, pos, 6, year)) return fail(error, "invalid timestamp: expected a six-digit year after the sign");
    if (negative_year) year = -year;
  } else if (!read_digits(s, pos, 4, year)) {
    return fail(error, "invalid timestamp: expected a four-digit year");
  }
  if (!expect(s, pos, '-') || !read_digits(s, pos, 2, month) || !expect(s, pos, '-') ||
      !read_digits(s, pos, 2, day)) {
    return fail(error, "invalid timestamp: expected a date YYYY-MM-DD");
  }
  if (!expect(s, pos, 'T', 't') || !read_digits(s, pos, 2, hour) || !expect(s, pos, ':') ||
      !read_digits(s, pos, 2, minute) || !expect(s, pos, ':') || !read_digits(s, pos, 2, second)) {
    return fail(error, "invalid timestamp: expected a time THH:MM:SS");
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month))) {
    return fail(error, "invalid timestamp: the date does not exist");
  }
  // A leap second, written as :60, is refused.
  if (hour > 23 || minute > 59 || second > 59) return fail(error, "invalid timestamp: the time is out of range");
  uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < s.size() && is_digit(s[pos])) {
      // Nine digits at most keep the value below 1000000000, well within uint32_t.
      if (++digits > 9) return fail(error, "invalid timestamp: more than nine fraction digits");
      nanos = nanos * 10 + static_cast<uint32_t>(s[pos] - '0');
      ++pos;
    }
    if (digits == 0) return fail(error, "invalid timestamp: empty fraction");
    // Scales to nanoseconds: ".5" is read as 5 and becomes 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool minus = s[pos] == '-';
    ++pos;
    int64_t oh = 0, om = 0;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om) || oh > 23 || om > 59) {
      return fail(error, "invalid timestamp: malformed UTC offset");
    }
    offset = (oh * 3600 + om * 60) * (minus ? -1 : 1);
  } else {
    return fail(error, "invalid timestamp: a UTC offset (Z or +HH:MM) is required");
  }
  if (pos != s.size()) return fail(error, "invalid timestamp: trailing characters");
  const int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // The offset is subtracted to reach UTC: 12:00:00+02:00 is 10:00:00Z. This may cross into
  // another day, so the range is checked only afterwards.
  Instant t{days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset, nanos};
  if (!instant_in_range(t)) return fail(error, "invalid timestamp: outside the representable range");
  return t;
}

std::optional<Instant> read_optional_timestamp(const Json* value, bool& ok, std::string* error) {
  // `ok` tells the two kinds of nullopt apart: it stays true when the value is missing, null or
  // blank text, and turns false when it has the wrong type or cannot be read.
  ok = true;
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (!value->is_string()) {
    ok = false;
    if (error) *error = "invalid type: expected a timestamp text or null";
    return std::nullopt;
  }
  const std::string& text = value->get_ref<const std::string&>();
  if (trim_unicode_white_space(text).empty()) return std::nullopt;
  auto t = read_timestamp(text, error);
  if (!t) ok = false;
  return t;
}

}  // namespace qm::scheduled_tasks
