/*
 * Checks when a schedule runs next, which cron texts and clock times are accepted, and how a time
 * zone is found from a task's zone name, a TZ value or a localtime file. Much of the work is in
 * tables: small builders turn numbers or text into a Schedule, and instants are written as UTC
 * text so that a row can be checked by eye. The last test draws random schedules and compares
 * results with each other instead of with fixed answers. One test points TZDIR at a folder of its
 * own, a process-wide setting, so zone tests must not run beside it on other threads.
 */
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "scheduled_tasks/schedule.h"
#include "scheduled_tasks/zone.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;

// Text that cannot be read marks the test as failed and yields a default Instant, so the caller
// goes on. The text is put in the message because a failure here does not say which table row it
// came from.
Instant at(const char* text) {
  auto t = read_timestamp(text);
  EXPECT_TRUE(t) << text;
  return t.value_or(Instant{});
}

// A zone that does not load fails the test and is replaced by UTC, which keeps the remaining rows
// running.
absl::TimeZone zone(const std::string& name) {
  auto z = load_named_zone(name);
  EXPECT_TRUE(z) << name;
  return z.value_or(absl::UTCTimeZone());
}

// The braces fill Schedule by position: kind, instant, seconds, weekday, day of month, hour,
// minute, expression. A field added or moved in Schedule must be followed in all six builders. The
// casts are needed because braces refuse to narrow an int, and values such as 24, 60 and -1 fit
// int8_t, so they reach the code under test unchanged.
Schedule daily(int h, int m) { return Schedule{ScheduleKind::kDaily, {}, 0, 0, 0, int8_t(h), int8_t(m), {}}; }
// Weekdays here count from 1 for Sunday to 7 for Saturday, while cron fields count from 0, so
// Friday is 6 here and 5 in a cron text.
Schedule weekly(int wd, int h, int m) {
  return Schedule{ScheduleKind::kWeekly, {}, 0, int8_t(wd), 0, int8_t(h), int8_t(m), {}};
}
// The day is passed on as given, so 31 means a day that some months lack and 32 a day that no
// month has.
Schedule monthly(int d, int h, int m) {
  return Schedule{ScheduleKind::kMonthly, {}, 0, 0, int8_t(d), int8_t(h), int8_t(m), {}};
}
Schedule cron(const char* e) { return Schedule{ScheduleKind::kCron, {}, 0, 0, 0, 0, 0, e}; }
// The period is not checked here; the table relies on that to hand zero and negative periods to
// compute_next_run_at.
Schedule interval(int64_t s) { return Schedule{ScheduleKind::kInterval, {}, s, 0, 0, 0, 0, {}}; }
Schedule once(const char* t) { return Schedule{ScheduleKind::kOnce, at(t), 0, 0, 0, 0, 0, {}}; }

// The rows fix where the kinds differ. A period under a minute is raised to 60 seconds, so 30
// after 10:00:00.5 gives 10:01:00.5. When New York skips 02:30, daily runs at 03:00 EDT (07:00Z),
// cron at 03:30 EDT (07:30Z), and weekly and monthly wait for their next date. When 01:30 comes
// twice, daily and weekly run both times, while monthly and cron do not run again at the second.
TEST(NextRun, EdgeCasesTable) {
  struct Case {
    const char* name;
    Schedule schedule;
    const char* zone;
    // The search starts strictly after this instant: a run due exactly here is not returned, so a
    // daily 09:30 asked at 09:30:00 gives the next day.
    const char* after;
    const char* expected;  // nullptr: no next run
  } cases[] = {
      {"once at after", once("2025-01-01T10:00:00Z"), "UTC", "2025-01-01T10:00:00Z", nullptr},
      {"once just before", once("2025-01-01T10:00:00Z"), "UTC", "2025-01-01T09:59:59.999999999Z", "2025-01-01T10:00:00Z"},
      {"interval 30", interval(30), "UTC", "2025-01-01T10:00:00.5Z", "2025-01-01T10:01:00.5Z"},
      {"interval 0", interval(0), "UTC", "2025-01-01T10:00:00Z", nullptr},
      {"interval -5", interval(-5), "UTC", "2025-01-01T10:00:00Z", nullptr},
      {"interval 3600", interval(3600), "UTC", "2025-01-01T10:00:00Z", "2025-01-01T11:00:00Z"},
      {"interval at the range end", interval(60), "UTC", "9999-12-30T21:59:00Z", "9999-12-30T22:00:00Z"},
      {"interval past the range end", interval(60), "UTC", "9999-12-30T21:59:01Z", nullptr},
      {"daily at", daily(9, 30), "UTC", "2025-01-01T09:30:00Z", "2025-01-02T09:30:00Z"},
      {"daily before", daily(9, 30), "UTC", "2025-01-01T09:29:59Z", "2025-01-01T09:30:00Z"},
      {"daily hour 24", daily(24, 0), "UTC", "2025-01-01T00:00:00Z", nullptr},
      {"daily minute 60", daily(1, 60), "UTC", "2025-01-01T00:00:00Z", nullptr},
      {"daily negative hour", daily(-1, 0), "UTC", "2025-01-01T00:00:00Z", nullptr},
      {"daily at the last date", daily(0, 0), "UTC", "9999-12-30T00:00:00Z", nullptr},
      {"weekly sunday", weekly(1, 8, 0), "UTC", "2025-01-04T12:00:00Z", "2025-01-05T08:00:00Z"},
      {"weekly saturday", weekly(7, 8, 0), "UTC", "2025-01-04T07:00:00Z", "2025-01-04T08:00:00Z"},
      {"weekly 0", weekly(0, 8, 0), "UTC", "2025-01-04T12:00:00Z", nullptr},
      {"weekly 8", weekly(8, 8, 0), "UTC", "2025-01-04T12:00:00Z", nullptr},
      {"monthly 31", monthly(31, 0, 0), "UTC", "2025-04-01T00:00:00Z", "2025-05-31T00:00:00Z"},
      {"monthly 30 skips february", monthly(30, 0, 0), "UTC", "2025-01-31T00:00:00Z", "2025-03-30T00:00:00Z"},
      {"monthly 29 in a leap year", monthly(29, 0, 0), "UTC", "2024-02-01T00:00:00Z", "2024-02-29T00:00:00Z"},
      {"monthly 32", monthly(32, 0, 0), "UTC", "2024-02-01T00:00:00Z", nullptr},
      // America/New_York, 2025-03-09: 02:00 EST jumps to 03:00 EDT.
      {"ny daily in the gap", daily(2, 30), "America/New_York", "2025-03-09T05:00:00Z", "2025-03-09T07:00:00Z"},
      {"ny weekly in the gap", weekly(1, 2, 30), "America/New_York", "2025-03-09T05:00:00Z", "2025-03-16T06:30:00Z"},
      {"ny monthly in the gap", monthly(9, 2, 30), "America/New_York", "2025-03-09T05:00:00Z", "2025-04-09T06:30:00Z"},
      {"ny cron in the gap", cron("30 2 * * *"), "America/New_York", "2025-03-09T05:00:00Z", "2025-03-09T07:30:00Z"},
      // 2025-11-02: 01:00-02:00 repeated (EDT, then EST).
      {"ny daily fold first", daily(1, 30), "America/New_York", "2025-11-02T04:00:00Z", "2025-11-02T05:30:00Z"},
      {"ny daily fold second", daily(1, 30), "America/New_York", "2025-11-02T05:30:00Z", "2025-11-02T06:30:00Z"},
      {"ny weekly fold second", weekly(1, 1, 30), "America/New_York", "2025-11-02T05:30:00Z", "2025-11-02T06:30:00Z"},
      {"ny monthly fold", monthly(2, 1, 30), "America/New_York", "2025-11-02T05:30:00Z", "2025-12-02T06:30:00Z"},
      {"ny cron fold", cron("30 1 * * *"), "America/New_York", "2025-11-02T05:30:00Z", "2025-11-03T06:30:00Z"},
      // Lord Howe: 02:00 jumps to 02:30 on 2025-10-05 (+10:30 to +11).
      {"lord howe partial gap", daily(2, 15), "Australia/Lord_Howe", "2025-10-04T14:00:00Z", "2025-10-05T15:15:00Z"},
      {"cron every 15", cron("*/15 * * * *"), "UTC", "2025-01-01T10:07:30Z", "2025-01-01T10:15:00Z"},
      {"cron every 15 on the mark", cron("*/15 * * * *"), "UTC", "2025-01-01T10:15:00Z", "2025-01-01T10:30:00Z"},
      {"cron same minute", cron("0 10 * * *"), "UTC", "2025-01-01T10:00:00Z", "2025-01-02T10:00:00Z"},
      // 2025-06-13 is a Friday; 2025-06-06 too.
      {"cron 13th or friday", cron("0 0 13 * 5"), "UTC", "2025-06-06T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"cron friday or 13th", cron("0 0 13 * 5"), "UTC", "2025-06-01T00:00:00Z", "2025-06-06T00:00:00Z"},
      {"cron 13th only", cron("0 0 13 * *"), "UTC", "2025-06-01T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"cron friday only", cron("0 0 * * 5"), "UTC", "2025-06-07T00:00:00Z", "2025-06-13T00:00:00Z"},
      // */2 counts as unrestricted: Fridays on odd days (2025-06-13 is odd).
      {"cron odd fridays", cron("0 0 */2 * 5"), "UTC", "2025-06-01T00:00:00Z", "2025-06-13T00:00:00Z"},
      {"cron 30 february", cron("0 0 30 2 *"), "UTC", "2025-01-01T00:00:00Z", nullptr},
      {"cron spaces", cron("  0  9 * * 1-5 "), "UTC", "2025-06-07T00:00:00Z", "2025-06-09T09:00:00Z"},
      {"cron tab", cron("0\t9 * * * *"), "UTC", "2025-06-07T00:00:00Z", nullptr},
      {"cron weekday 7", cron("0 0 * * 7"), "UTC", "2025-06-07T00:00:00Z", nullptr},
  };
  // The rows share no state, so their order does not matter and a new one can go anywhere.
  for (const Case& c : cases) {
    auto next = compute_next_run_at(c.schedule, at(c.after), zone(c.zone));
    if (c.expected) {
      // ASSERT is used because the next line reads the value. It leaves the whole test, so the
      // rows after a missing result are not checked in that run.
      ASSERT_TRUE(next) << c.name;
      // Comparing as text also fixes the output format: half a second prints as .5 and a whole
      // second prints no fraction.
      EXPECT_EQ(format_timestamp(*next), c.expected) << c.name;
    } else {
      // The message tests next again because it may be empty when the check passes.
      EXPECT_FALSE(next) << c.name << " gave " << (next ? format_timestamp(*next) : "");
    }
  }
}

// The grammar is looser than it looks in some places and stricter in others. Empty list items are
// skipped, a sign as in "+5" and a trailing dash as in "1-5-" pass, yet a step is taken only on a
// star, a star cannot stand in a list, month and weekday names are refused and a range must not
// run backwards.
TEST(Cron, GrammarTable) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"* * * * *", true},          {"0 9 * * 1-5", true},   {",,, * * * *", true},  {"+5 * * * *", true},
      {"1-5-, * * * *", true},      {"* * * *", false},      {"* * * * * *", false}, {"60 * * * *", false},
      {"1-10/2 * * * *", false},    {"*,5 * * * *", false},  {"5/2 * * * *", false}, {"*/0 * * * *", false},
      {"0 0 * * MON", false},       {"0 0 * JAN *", false},  {"-5 * * * *", false},  {"5-1 * * * *", false},
      {"0 0 0 * *", false},         {"0 0 * 13 *", false},   {"", false},            {"99999999999999999999 * * * *", false},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_cron_expression(c.text).has_value(), c.valid) << c.text;
  auto spec = parse_cron_expression("*/20 1,3 */10 * 0");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->minutes, (std::vector<int>{0, 20, 40}));
  EXPECT_EQ(spec->hours, (std::vector<int>{1, 3}));
  EXPECT_EQ(spec->days, (std::set<int>{1, 11, 21, 31}));
  // The day field lists four days but still counts as unrestricted because it starts with a star.
  // This flag decides whether the two day fields are joined by "and" or by "or".
  EXPECT_FALSE(spec->day_of_month_restricted);
  EXPECT_TRUE(spec->day_of_week_restricted);
  // A field of nothing but commas parses to an empty list, which is different from a failed parse.
  EXPECT_TRUE(parse_cron_field(",,", 0, 59)->empty());
}

// The result is an error text or nothing, so a false result means the time is accepted. The hour
// is looked at first: 24 and 60 are both out of range, and the hour is the one reported.
TEST(Schedules, HourMinuteCheck) {
  EXPECT_FALSE(validate_hour_minute(0, 0));
  EXPECT_FALSE(validate_hour_minute(23, 59));
  EXPECT_EQ(validate_hour_minute(24, 60), "hour must be between 0 and 23");
  EXPECT_EQ(validate_hour_minute(-1, 0), "hour must be between 0 and 23");
  EXPECT_EQ(validate_hour_minute(5, -1), "minute must be between 0 and 59");
}

// The name check works on the text alone and load_named_zone applies the same refusals, so a name
// from a task cannot be used as a path. Digits, a plus sign and several slashes have to stay
// allowed for names such as Etc/GMT+5.
TEST(Zones, NamesThatReachTheLoader) {
  for (const char* ok : {"UTC", "Europe/Berlin", "America/Argentina/Buenos_Aires", "Etc/GMT+5", "EST5EDT"}) {
    EXPECT_TRUE(looks_like_iana_zone_name(ok)) << ok;
  }
  // Zone libraries may take an absolute path or a "file:" prefix as a place to read from, so these
  // forms must be stopped before the loader. Empty, "." and ".." parts are refused as well, and so
  // is white space at the end.
  for (const char* bad : {"", "/etc/passwd", "../etc/passwd", "Europe/../../etc", "Europe/./Berlin", "Europe//Berlin",
                          "Fixed/UTC+05:00", "file:/etc/localtime", "Europe/Berlin ", "Europe/Berlin\n", "a.b"}) {
    EXPECT_FALSE(looks_like_iana_zone_name(bad)) << bad;
    EXPECT_FALSE(load_named_zone(bad)) << bad;
  }
  EXPECT_TRUE(load_named_zone("Europe/Berlin"));
  // A well-formed name can still fail: passing the text check does not mean that the zone exists.
  EXPECT_FALSE(load_named_zone("Nowhere/Atlantis"));
  // Spaces and tabs around a task's zone are trimmed before the strict name check. An unknown or
  // empty zone falls back to the host's, which is asked for here so that the test passes on any
  // machine.
  EXPECT_EQ(resolve_task_time_zone(std::string(" \tEurope/Berlin  ")).name(), "Europe/Berlin");
  EXPECT_EQ(resolve_task_time_zone(std::string("Nowhere/Atlantis")).name(), host_time_zone().name());
  EXPECT_EQ(resolve_task_time_zone(std::string("")).name(), host_time_zone().name());
}

TEST(Zones, PrivateZoneFolderAndHostZoneRules) {
  test::TempDir tmp("qmtz");
  fs::create_directories(tmp.path() + "/Test");
  // A real zone file is stored under a name that the system folder does not have, so finding it
  // shows that TZDIR was used. The source must exist on the machine that runs the test.
  fs::copy_file("/usr/share/zoneinfo/Asia/Kolkata", tmp.path() + "/Test/Plus530");
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // loader reads it.
  std::ofstream(tmp.path() + "/Test/Broken") << "not a zone file";
  ::mkfifo((tmp.path() + "/Test/Fifo").c_str(), 0600);
  test::ScopedEnv env("TZDIR", tmp.path().c_str());
  EXPECT_EQ(zoneinfo_dir(), tmp.path());
  auto z = load_named_zone("Test/Plus530");
  ASSERT_TRUE(z);
  EXPECT_EQ(absl::FormatTime("%H:%M", absl::FromUnixSeconds(0), *z), "05:30");
  EXPECT_FALSE(load_named_zone("Test/Broken"));
  // A plain open of a FIFO for reading waits for a writer, and none comes, so a loader that did
  // this would hang the test.
  EXPECT_FALSE(load_named_zone("Test/Fifo"));  // refused without blocking
  EXPECT_FALSE(load_named_zone("Test/Missing"));
  // An empty TZDIR counts as unset and gives the default folder, not an empty path.
  env.set("TZDIR", "");
  EXPECT_EQ(zoneinfo_dir(), "/usr/share/zoneinfo");

  // This path does not exist, which leaves the TZ value, or UTC as the last resort, to decide the
  // rows that use it.
  const std::string no_file = tmp.path() + "/no-localtime";
  auto fmt = [](const absl::TimeZone& zone, const char* utc) {
    return absl::FormatTime("%Y-%m-%d %H:%M %Z", absl::FromUnixSeconds(at(utc).seconds), zone);
  };
  // A TZ value may be a zone name, with or without a leading colon, or a POSIX rule. POSIX offsets
  // count westwards, so XST-5:30 lies ahead of UTC and 12:00 becomes 17:30. A value that is
  // neither falls through to the localtime file, here Tokyo at 21:00.
  struct Case {
    // Empty optional means TZ is not set, as opposed to set to an empty string; the first two rows
    // expect UTC for both.
    std::optional<std::string> tz;
    std::string localtime;
    const char* utc;
    const char* local;
  } cases[] = {
      {std::nullopt, no_file, "2025-07-01T12:00:00Z", "2025-07-01 12:00 UTC"},
      {std::string(""), no_file, "2025-07-01T12:00:00Z", "2025-07-01 12:00 UTC"},
      {std::string("Europe/Paris"), no_file, "2025-07-01T12:00:00Z", "2025-07-01 14:00 CEST"},
      {std::string(":Europe/Paris"), no_file, "2025-01-01T12:00:00Z", "2025-01-01 13:00 CET"},
      {std::string("XST-5:30"), no_file, "2025-07-01T12:00:00Z", "2025-07-01 17:30 XST"},
      {std::string("EST5EDT,M3.2.0,M11.1.0"), no_file, "2030-07-01T12:00:00Z", "2030-07-01 08:00 EDT"},
      {std::string("EST5EDT,M3.2.0,M11.1.0"), no_file, "2030-01-01T12:00:00Z", "2030-01-01 07:00 EST"},
      {std::string("<+0330>-3:30"), no_file, "2025-01-01T12:00:00Z", "2025-01-01 15:30 +0330"},
      {std::nullopt, "/usr/share/zoneinfo/Asia/Tokyo", "2025-01-01T12:00:00Z", "2025-01-01 21:00 JST"},
      {std::string("no zone at all!"), "/usr/share/zoneinfo/Asia/Tokyo", "2025-01-01T12:00:00Z", "2025-01-01 21:00 JST"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt(resolve_host_zone(c.tz, c.localtime), c.utc), c.local) << c.tz.value_or("(unset)");
  }
}

// Every result lies after `after`, and computing again from one nanosecond
// before the result finds the same run.
TEST(NextRun, PropertyOverRandomSchedules) {
  // The seed is fixed, so a failure comes back on the next run of the same build.
  std::mt19937_64 random(20250309);
  const char* zones[] = {"UTC", "America/New_York", "Australia/Lord_Howe", "Europe/Dublin", "Pacific/Chatham"};
  const char* crons[] = {"*/15 * * * *", "0 9 * * 1-5", "30 2 * * *", "0 0 13 * 5", "45 1,2,3 * * 0", "0 0 29 2 *"};
  int found = 0;
  for (int i = 0; i < 3000; ++i) {
    // The 5 here and the 6 for the cron texts are the array lengths and must change with them.
    const absl::TimeZone z = zone(zones[random() % 5]);
    Schedule s;
    // The draws stay within the valid ranges, with weekday and day of month starting at 1, since
    // refused values are covered by the table.
    switch (random() % 4) {
      case 0: s = daily(random() % 24, random() % 60); break;
      case 1: s = weekly(1 + random() % 7, random() % 24, random() % 60); break;
      case 2: s = monthly(1 + random() % 31, random() % 24, random() % 60); break;
      default: s = cron(crons[random() % 6]); break;
    }
    // The nanoseconds are random too, so nearly all start points lie inside a second and not on
    // its edge.
    const Instant after{1704067200 + static_cast<int64_t>(random() % (7 * 365 * 86400ull)),
                        static_cast<uint32_t>(random() % 1000000000)};
    auto next = compute_next_run_at(s, after, z);
    // An empty result is allowed here; the count at the end keeps this from hiding a search that
    // finds too little.
    if (!next) continue;
    ++found;
    ASSERT_GT(*next, after);
    Instant before = *next;
    // The nanosecond is borrowed from the seconds when there is none to take: 12:00:00.0 becomes
    // 11:59:59.999999999. Taking 1 from an unsigned zero would wrap to a huge value.
    if (before.nanos == 0) {
      before.seconds -= 1;
      before.nanos = 999999999;
    } else {
      before.nanos -= 1;
    }
    // Since results lie strictly after the start point, the step back of one nanosecond lets the
    // same run be found again.
    auto again = compute_next_run_at(s, before, z);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *next) << "schedule kind " << static_cast<int>(s.kind) << " after " << format_timestamp(after);
    if (s.kind == ScheduleKind::kCron) {
      // Walking the runs from a day and a half earlier passes every run of
      // after's day: the first one past `after` is the same.
      std::optional<Instant> walked = compute_next_run_at(s, Instant{after.seconds - 36 * 3600, after.nanos}, z);
      while (walked && *walked <= after) walked = compute_next_run_at(s, *walked, z);
      EXPECT_EQ(walked, next) << s.expression << " after " << format_timestamp(after);
    }
  }
  // More than 2500 of the 3000 draws must give a run, or the checks above would pass with little
  // tested.
  EXPECT_GT(found, 2500);
}

}  // namespace
}  // namespace qm::scheduled_tasks
