/*
 * Finds the first instant strictly after a given one at which a schedule is due.
 * compute_next_run_at picks the path: one-time and interval schedules are plain arithmetic, while
 * calendar and cron schedules walk civil days in the task's zone and turn each local time back
 * into an instant. The calendar walk resolves times through resolve_local_candidates and the cron
 * walk through resolve_local_time, which treat skipped and repeated local times differently. An
 * instant out of range or a day past year 9999 ends as no run. Between calls the code here keeps
 * just the last cron expression and its parse, per thread.
 */
#include "scheduled_tasks/schedule.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "scheduled_tasks/zone.h"

namespace qm::scheduled_tasks {
namespace {

// Bounds the days one search walks to a little over four years (1461 days), so the usual wait for
// 29 February fits and a date that never comes, such as 31 February, ends with no run.
constexpr int kMaxDates = 1465;

absl::Time to_absl(const Instant& t) { return absl::FromUnixSeconds(t.seconds) + absl::Nanoseconds(t.nanos); }

// Since the seconds round down, the nanoseconds left over are not negative even before 1970: a
// quarter second before the epoch becomes -1 s and 750000000 ns.
std::optional<Instant> from_absl(absl::Time t) {
  const int64_t seconds = absl::ToUnixSeconds(t);  // rounds toward the past
  const int64_t nanos = absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(seconds));
  Instant out{seconds, static_cast<uint32_t>(nanos)};
  if (!instant_in_range(out)) return std::nullopt;
  return out;
}

absl::CivilSecond local_of(const absl::TimeZone& zone, const Instant& t) { return zone.At(to_absl(t)).cs; }

// The day after, failing beyond year 9999.
std::optional<absl::CivilDay> next_day(const absl::CivilDay& day) {
  absl::CivilDay next = day + 1;
  if (next.year() > 9999) return std::nullopt;
  return next;
}

// 1 = Sunday ... 7 = Saturday.
int weekday_sunday_one(const absl::CivilDay& day) { return (static_cast<int>(absl::GetWeekday(day)) + 1) % 7 + 1; }

// from_chars accepts a minus but no plus, so one leading plus is dropped first. The whole text
// must be used up: "+5" gives 5, while "5x" and " 5" fail. `out` may already be written when the
// answer is false, so callers must test the result before using it.
bool parse_integer(std::string_view text, int64_t& out) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

void push_if(std::vector<Instant>& out, absl::Time t) {
  if (auto i = from_absl(t)) out.push_back(*i);
}

// Handles a daily time that falls in a gap. If any minute of its hour exists that day, as when
// clocks jump from 02:00 to 02:30, there is no candidate and the day has no run; only a wholly
// skipped hour gets a replacement.
std::vector<Instant> daily_gap_candidate(const absl::TimeZone& zone, const absl::CivilSecond& local,
                                         const absl::TimeZone::TimeInfo& info) {
  const absl::CivilHour hour(local);
  for (int m = 0; m < 60; ++m) {
    if (zone.At(absl::CivilSecond(hour) + m * 60).kind != absl::TimeZone::TimeInfo::SKIPPED) return {};
  }
  const absl::Time smaller = std::min(info.pre, info.post);
  const absl::Time larger = std::max(info.pre, info.post);
  for (int step = 0; step < 180; ++step) {
    const absl::Time t = smaller + absl::Seconds(60 * step);
    // Walks minute by minute to the first instant whose clock has reached the wanted time. With a
    // 02:00 to 03:00 gap and 02:15 wanted, the walk starts at 01:15 and stops 45 steps later, when
    // the clock shows 03:00.
    if (zone.At(t).cs >= local) {
      std::vector<Instant> out;
      push_if(out, t);
      return out;
    }
  }
  // A gap too long for the 180 steps, such as a whole skipped day, falls back to the later
  // reading.
  std::vector<Instant> out;
  push_if(out, larger);
  return out;
}

std::optional<Instant> calendar_next(const Schedule& s, const Instant& after, const absl::TimeZone& zone) {
  // A returned message means invalid. Civil times normalize their fields, so without this check
  // hour 25 would quietly become 01:00 of the next day.
  if (validate_hour_minute(s.hour, s.minute)) return std::nullopt;
  const LocalTimeMode mode = s.kind == ScheduleKind::kDaily    ? LocalTimeMode::kDaily
                             : s.kind == ScheduleKind::kWeekly ? LocalTimeMode::kWeekly
                                                               : LocalTimeMode::kMonthly;
  // The walk begins on the local day of `after` itself, because today's time may still lie ahead.
  // A daily 09:00 asked for at exactly 09:00 moves on to tomorrow, as the comparison below is
  // strict.
  std::optional<absl::CivilDay> date = absl::CivilDay(local_of(zone, after));
  for (int i = 0; i < kMaxDates && date; ++i, date = next_day(*date)) {
    if (s.kind == ScheduleKind::kWeekly && weekday_sunday_one(*date) != s.weekday) continue;
    // Day 31 passes over shorter months instead of moving to their last day.
    if (s.kind == ScheduleKind::kMonthly && date->day() != s.day) continue;
    const absl::CivilSecond local(date->year(), date->month(), date->day(), s.hour, s.minute, 0);
    // Candidates come in ascending order, so the first one past `after` is the nearest. On a day
    // with a repeated hour this lets a search made after the first 01:30 return the second.
    for (const Instant& candidate : resolve_local_candidates(zone, local, mode)) {
      if (candidate > after) return candidate;
    }
  }
  return std::nullopt;
}

// Whether the zone keeps one offset through the two days before `t`: then
// every earlier local time of t's day lies before t.
bool offset_fixed_before(const absl::TimeZone& zone, absl::Time t) {
  absl::TimeZone::CivilTransition change;
  // NextTransition gives the first change after its argument, so looking from 48 hours back also
  // covers the part of t's local day that has passed.
  if (!zone.NextTransition(t - absl::Hours(48), &change)) return true;
  // The instant of the change, or an hour before it when its civil time
  // falls twice: never later than the change itself.
  return absl::FromCivil(change.to, zone) > t;
}

// The scheduler asks for the next run of the same few expressions over and
// over: each thread keeps the last one it parsed.
const std::optional<CronSpec>& parsed_cron_expression(const std::string& expression) {
  thread_local std::string last_expression;
  thread_local std::optional<CronSpec> last_spec;
  thread_local bool filled = false;
  if (!filled || expression != last_expression) {
    // A failed parse is kept too, so a bad expression is not parsed again on each call. The
    // returned reference points at this thread's copy, which a later call with another expression
    // overwrites.
    last_spec = parse_cron_expression(expression);
    last_expression = expression;
    filled = true;
  }
  return last_spec;
}

std::optional<Instant> cron_next(const Schedule& s, const Instant& after, const absl::TimeZone& zone) {
  const std::optional<CronSpec>& spec = parsed_cron_expression(s.expression);
  if (!spec) return std::nullopt;
  // The search starts at the minute after that of `after`: 10:07:30 plus 60 s is 10:08:30, which
  // the cut to a civil minute makes 10:08.
  auto start = add_seconds(after, 60);
  if (!start) return std::nullopt;
  const absl::CivilMinute start_local(local_of(zone, *start));
  // In a repeated hour this resolves to the earlier occurrence, which may lie before `after`; that
  // is why the final test compares with both.
  auto threshold = resolve_local_time(zone, absl::CivilSecond(start_local));
  if (!threshold) return std::nullopt;
  std::optional<absl::CivilDay> date = absl::CivilDay(start_local);
  // Local times of the first day before the start can only come after it
  // across an offset change; without one near the start they are skipped.
  const bool skip_passed_times = offset_fixed_before(zone, to_absl(*start));
  for (int i = 0; i < kMaxDates; ++i) {
    if (spec->months.count(date->month())) {
      const bool day_match = spec->days.count(date->day()) > 0;
      const bool weekday_match = spec->weekdays.count(static_cast<int>(weekday_sunday_one(*date) - 1)) > 0;
      const bool match = spec->day_of_month_restricted && spec->day_of_week_restricted ? day_match || weekday_match
                                                                                         : day_match && weekday_match;
      if (match) {
        auto hour = spec->hours.begin();
        if (i == 0 && skip_passed_times) {
          hour = std::lower_bound(spec->hours.begin(), spec->hours.end(), start_local.hour());
        }
        for (; hour != spec->hours.end(); ++hour) {
          auto minute = spec->minutes.begin();
          // Minutes are cut only within the starting hour. From 10:08 with minutes 0 and 30, hour
          // 10 begins at 30 but hour 11 begins at 0 again.
          if (i == 0 && skip_passed_times && *hour == start_local.hour()) {
            minute = std::lower_bound(spec->minutes.begin(), spec->minutes.end(), start_local.minute());
          }
          for (; minute != spec->minutes.end(); ++minute) {
            auto t = resolve_local_time(zone, absl::CivilSecond(date->year(), date->month(), date->day(), *hour,
                                                                *minute, 0));
            if (t && *t >= *threshold && *t > after) return t;
          }
        }
      }
    }
    date = next_day(*date);
    if (!date) return std::nullopt;
    // From the second day on the lower limit is that day's local midnight.
    threshold = resolve_local_time(zone, absl::CivilSecond(*date));
    if (!threshold) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

absl::TimeZone resolve_task_time_zone(const std::optional<std::string>& timezone) {
  if (timezone) {
    const std::string name(trim_unicode_white_space(*timezone));
    if (!name.empty()) {
      if (auto zone = load_named_zone(name)) return *zone;
    }
  }
  return host_time_zone();
}

std::optional<std::string> validate_hour_minute(int8_t hour, int8_t minute) {
  if (hour < 0 || hour > 23) return std::string("hour must be between 0 and 23");
  if (minute < 0 || minute > 59) return std::string("minute must be between 0 and 59");
  return std::nullopt;
}

// When clocks go back from 02:00 to 01:00, 01:30 gives daily and weekly schedules both occurrences
// and monthly ones just the first. In a gap, weekly and monthly get no candidate and wait for
// their next matching date.
std::vector<Instant> resolve_local_candidates(const absl::TimeZone& zone, const absl::CivilSecond& local,
                                              LocalTimeMode mode) {
  const absl::TimeZone::TimeInfo info = zone.At(local);
  std::vector<Instant> out;
  switch (info.kind) {
    case absl::TimeZone::TimeInfo::UNIQUE: push_if(out, info.pre); break;
    case absl::TimeZone::TimeInfo::REPEATED:
      push_if(out, info.pre);
      if (mode != LocalTimeMode::kMonthly) push_if(out, info.post);
      break;
    case absl::TimeZone::TimeInfo::SKIPPED:
      if (mode == LocalTimeMode::kDaily) return daily_gap_candidate(zone, local, info);
      break;
  }
  return out;
}

std::optional<Instant> resolve_local_time(const absl::TimeZone& zone, const absl::CivilSecond& local) {
  const absl::TimeZone::TimeInfo info = zone.At(local);
  switch (info.kind) {
    case absl::TimeZone::TimeInfo::UNIQUE:
    case absl::TimeZone::TimeInfo::REPEATED: return from_absl(info.pre);
    // The later reading keeps the distance into the gap: with 02:00 to 03:00 skipped, 02:30
    // becomes 03:30.
    case absl::TimeZone::TimeInfo::SKIPPED: return from_absl(std::max(info.pre, info.post));
  }
  return std::nullopt;
}

// One bad item fails the whole field, while empty items are passed over. "*" stands only as the
// entire field; inside a list such as "*,5" it fails as a number.
std::optional<std::set<int>> parse_cron_field(std::string_view field, int min, int max) {
  std::set<int> values;
  if (field == "*") {
    for (int v = min; v <= max; ++v) values.insert(v);
    return values;
  }
  size_t start = 0;
  while (start <= field.size()) {
    size_t end = field.find(',', start);
    if (end == std::string_view::npos) end = field.size();
    const std::string_view item = field.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    int64_t step = 0;
    if (item.rfind("*/", 0) == 0 && parse_integer(item.substr(2), step) && step > 0) {
      for (int64_t v = min; v <= max; v += step) values.insert(static_cast<int>(v));
      continue;
    }
    if (item.find('-') != std::string_view::npos) {
      std::vector<int64_t> numbers;
      size_t p = 0;
      while (p <= item.size()) {
        size_t q = item.find('-', p);
        if (q == std::string_view::npos) q = item.size();
        int64_t n = 0;
        if (q > p && parse_integer(item.substr(p, q - p), n)) numbers.push_back(n);
        p = q + 1;
      }
      // Pieces that are not numbers were dropped, so "-5" and "1-5/2" leave one number and fail. A
      // descending range such as "22-2" is rejected, not wrapped.
      if (numbers.size() != 2 || numbers[0] < min || numbers[0] > numbers[1] || numbers[1] > max) return std::nullopt;
      for (int64_t v = numbers[0]; v <= numbers[1]; ++v) values.insert(static_cast<int>(v));
      continue;
    }
    int64_t v = 0;
    if (!parse_integer(item, v) || v < min || v > max) return std::nullopt;
    values.insert(static_cast<int>(v));
  }
  return values;
}

std::optional<CronSpec> parse_cron_expression(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (pieces.size() != 5) return std::nullopt;
  // Bounds in field order: minute, hour, day of month, month, weekday. Sunday is 0 only, so 7 is
  // out of range.
  static const int kBounds[5][2] = {{0, 59}, {0, 23}, {1, 31}, {1, 12}, {0, 6}};
  std::set<int> sets[5];
  for (int i = 0; i < 5; ++i) {
    auto set = parse_cron_field(pieces[i], kBounds[i][0], kBounds[i][1]);
    if (!set) return std::nullopt;
    sets[i] = std::move(*set);
  }
  CronSpec spec;
  // A set iterates in ascending order, which the binary searches in cron_next depend on.
  spec.minutes.assign(sets[0].begin(), sets[0].end());
  spec.hours.assign(sets[1].begin(), sets[1].end());
  spec.days = std::move(sets[2]);
  spec.months = std::move(sets[3]);
  spec.weekdays = std::move(sets[4]);
  spec.day_of_month_restricted = pieces[2].front() != '*';
  spec.day_of_week_restricted = pieces[4].front() != '*';
  return spec;
}

std::optional<Instant> compute_next_run_at(const Schedule& schedule, const Instant& after, const absl::TimeZone& zone) {
  switch (schedule.kind) {
    case ScheduleKind::kOnce:
      if (schedule.at > after) return schedule.at;
      return std::nullopt;
    case ScheduleKind::kInterval:
      if (schedule.seconds <= 0) return std::nullopt;
      // Counts from `after`, not from the previous due time, and raises short intervals to a
      // minute: 10 seconds becomes 60.
      return add_seconds(after, std::max<int64_t>(schedule.seconds, 60));
    case ScheduleKind::kDaily:
    case ScheduleKind::kWeekly:
    case ScheduleKind::kMonthly: return calendar_next(schedule, after, zone);
    case ScheduleKind::kCron: return cron_next(schedule, after, zone);
  }
  return std::nullopt;
}

}  // namespace qm::scheduled_tasks
