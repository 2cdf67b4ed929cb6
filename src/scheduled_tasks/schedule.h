// When a task's next run is due: the six schedule kinds in a task's time
// zone, the five-field cron grammar, and the rules for local times that a
// daylight-saving change skips or repeats. No state, no locks, no logs.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <absl/time/civil_time.h>
#include <absl/time/time.h>

#include "scheduled_tasks/instant.h"
#include "scheduled_tasks/records.h"

namespace qm::scheduled_tasks {

// The zone of a task: its trimmed `timezone` when that is an IANA name the
// zone database holds, else the host's zone. Never fails.
absl::TimeZone resolve_task_time_zone(const std::optional<std::string>& timezone);

// The first run strictly later than `after`, or none (no next run).
std::optional<Instant> compute_next_run_at(const Schedule& schedule, const Instant& after, const absl::TimeZone& zone);

struct CronSpec {
  std::vector<int> minutes;  // ascending, distinct
  std::vector<int> hours;
  std::set<int> days;
  std::set<int> months;
  std::set<int> weekdays;  // 0 = Sunday
  bool day_of_month_restricted = false;
  bool day_of_week_restricted = false;
};

// Five fields separated by spaces (only spaces); none when invalid.
std::optional<CronSpec> parse_cron_expression(std::string_view text);
// One field's values within [min, max]; none when invalid. A field of commas
// only is the empty set.
std::optional<std::set<int>> parse_cron_field(std::string_view field, int min, int max);

// Empty, or "hour must be between 0 and 23" / "minute must be between 0 and 59".
std::optional<std::string> validate_hour_minute(int8_t hour, int8_t minute);

enum class LocalTimeMode { kDaily, kWeekly, kMonthly };

// The candidates (at most two, ascending) for a local date and time of a
// calendar schedule, under its kind's rules for gaps and folds.
std::vector<Instant> resolve_local_candidates(const absl::TimeZone& zone, const absl::CivilSecond& local,
                                              LocalTimeMode mode);
// Cron's rule: a fold gives its earlier occurrence, a gap its later candidate.
std::optional<Instant> resolve_local_time(const absl::TimeZone& zone, const absl::CivilSecond& local);

}  // namespace qm::scheduled_tasks
