// Next runs around real daylight-saving changes, compared with an
// independent implementation of the same rules on Python's zoneinfo
// (tests/fixtures/next_run_oracle.py).
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "scheduled_tasks/schedule.h"
#include "scheduled_tasks/zone.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

// Cases are built around each offset change of eight zones from 2024 through 2030, then answered
// twice: by the Python script and by compute_next_run_at. A case holds the question in both forms,
// as a text line for the script and as a schedule, zone and instant for our code, and the two must
// say the same thing. Lines go out and answers come back in case order, so position is the only
// link between an answer and its case.
struct OracleCase {
  std::string line;  // the oracle's input line
  Schedule schedule;
  absl::TimeZone zone;
  Instant after;
};

Instant instant_of(absl::Time t) {
  const int64_t s = absl::ToUnixSeconds(t);
  // ToUnixSeconds rounds down, so the remainder is never negative and fits the unsigned nanos.
  // Half a second before the epoch becomes -1 seconds and 500000000 nanos.
  return Instant{s, static_cast<uint32_t>(absl::ToInt64Nanoseconds(t - absl::FromUnixSeconds(s)))};
}

Instant shifted(Instant t, int64_t seconds, int64_t nanos) {
  int64_t total = static_cast<int64_t>(t.nanos) + nanos;
  // Rounds the carry down, where plain division would round toward zero. With nanos 0 and a shift
  // of -1, total is -1 and carry is -1, giving one second less and 999999999 nanos; a carry of 0
  // would leave a negative value to cast to unsigned.
  int64_t carry = total >= 0 ? total / 1000000000 : -((-total + 999999999) / 1000000000);
  return Instant{t.seconds + seconds + carry, static_cast<uint32_t>(total - carry * 1000000000)};
}

std::vector<OracleCase> build_cases() {
  const char* zones[] = {"America/New_York",    "Europe/London",   "Europe/Dublin",   "Australia/Lord_Howe",
                         "Pacific/Chatham",     "America/Santiago", "America/St_Johns", "Africa/Casablanca"};
  std::vector<OracleCase> cases;
  for (const char* name : zones) {
    const absl::TimeZone zone = *load_named_zone(name);
    absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 1, 1), absl::UTCTimeZone());
    const absl::Time end = absl::FromCivil(absl::CivilSecond(2030, 12, 31), absl::UTCTimeZone());
    absl::TimeZone::CivilTransition ct;
    bool first = true;
    while (zone.NextTransition(t, &ct)) {
      // ct.to is the wall time just after the change. Where clocks go back that time occurs twice,
      // and trans still gives the instant of the change itself. Storing it in t makes the next
      // search start from there.
      const absl::Time when = zone.At(ct.to).trans;
      if (when > end) break;
      t = when;
      const absl::CivilDay day(ct.to);
      // Abseil counts Monday as 0; this turns it into 1 for Sunday through 7 for Saturday. Sunday
      // is 6, and (6 + 1) % 7 + 1 = 1. The cron expression below subtracts 1 to get 0 for Sunday.
      const int weekday = (static_cast<int>(absl::GetWeekday(day)) + 1) % 7 + 1;
      // The hours around both edges overlap, and the set keeps each wall time once.
      std::set<std::pair<int, int>> times;
      for (const absl::CivilSecond& edge : {ct.from, ct.to}) {
        for (int dh : {-1, 0, 1}) {
          for (int m : {0, 1, 29, 30, 31, 59}) {
            // Adding 24 keeps the hour in range: an edge at hour 0 with dh -1 gives 23.
            const int h = static_cast<int>((edge.hour() + dh + 24) % 24);
            times.insert({h, m});
          }
          // Adds the edge's exact minute, which the list above can lack, as with Chatham's change
          // at 02:45.
          times.insert({static_cast<int>(edge.hour()), static_cast<int>(edge.minute())});
        }
      }
      const Instant base = instant_of(when);
      // Starting points relative to the change: a day and an hour before, one nanosecond either
      // side, the exact instant, and half an hour after, which can fall inside a repeated hour.
      const std::pair<int64_t, int64_t> shifts[] = {{-86400, 0}, {-3600, 0}, {0, -1}, {0, 0}, {0, 1}, {1800, 0}};
      for (auto [h, m] : times) {
        std::vector<std::pair<Schedule, std::string>> schedules;
        // Each text keeps a "%s" where the start instant goes, so one text serves all six shifts.
        auto add = [&](Schedule s, std::string text) { schedules.emplace_back(std::move(s), std::move(text)); };
        add(Schedule{ScheduleKind::kDaily, {}, 0, 0, 0, int8_t(h), int8_t(m), {}},
            "daily " + std::string(name) + " %s " + std::to_string(h) + " " + std::to_string(m));
        add(Schedule{ScheduleKind::kWeekly, {}, 0, int8_t(weekday), 0, int8_t(h), int8_t(m), {}},
            "weekly " + std::string(name) + " %s " + std::to_string(weekday) + " " + std::to_string(h) + " " +
                std::to_string(m));
        add(Schedule{ScheduleKind::kMonthly, {}, 0, 0, int8_t(day.day()), int8_t(h), int8_t(m), {}},
            "monthly " + std::string(name) + " %s " + std::to_string(day.day()) + " " + std::to_string(h) + " " +
                std::to_string(m));
        const std::string expr = std::to_string(m) + " " + std::to_string(h) + " * * *";
        add(Schedule{ScheduleKind::kCron, {}, 0, 0, 0, 0, 0, expr}, "cron " + std::string(name) + " %s " + expr);
        const std::string expr2 = "*/15 " + std::to_string(h) + " " + std::to_string(day.day()) + " * " +
                                  std::to_string(weekday - 1);
        add(Schedule{ScheduleKind::kCron, {}, 0, 0, 0, 0, 0, expr2}, "cron " + std::string(name) + " %s " + expr2);
        for (auto [ds, dn] : shifts) {
          const Instant after = shifted(base, ds, dn);
          const std::string a = std::to_string(after.seconds) + " " + std::to_string(after.nanos);
          for (const auto& [s, text] : schedules) {
            std::string line = text;
            line.replace(line.find("%s"), 2, a);
            cases.push_back({line, s, zone, after});
          }
        }
      }
      if (first) {
        // The slow searches once per zone.
        first = false;
        // 30 February and 31 April never come, so those searches must give up and report no next
        // run.
        for (const char* expr : {"0 0 30 2 *", "0 0 29 2 1", "0 0 31 4 *"}) {
          const std::string a = std::to_string(base.seconds) + " " + std::to_string(base.nanos);
          cases.push_back({"cron " + std::string(name) + " " + a + " " + expr,
                           Schedule{ScheduleKind::kCron, {}, 0, 0, 0, 0, 0, expr}, zone, base});
        }
      }
    }
  }
  return cases;
}

TEST(NextRunOracle, AgreesAroundEveryChangeOfEightZones) {
  const std::vector<OracleCase> cases = build_cases();
  // Guards against a test that passes because few or no cases were built.
  ASSERT_GE(cases.size(), 20000u);
  test::TempDir tmp("qmor");
  {
    // The scope closes the file, so every line is written out before the script reads it.
    std::ofstream in(tmp.file("cases.txt"));
    for (const OracleCase& c : cases) in << c.line << "\n";
  }
  const std::string command = "python3 " + std::string(QM_SOURCE_DIR) + "/tests/fixtures/next_run_oracle.py < " +
                              tmp.file("cases.txt") + " > " + tmp.file("answers.txt");
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream out(tmp.file("answers.txt"));
  std::string answer;
  size_t i = 0, mismatches = 0;
  while (std::getline(out, answer)) {
    // Stops before indexing past the cases if the script prints too many answers; the count check
    // after the loop catches too few.
    ASSERT_LT(i, cases.size());
    const OracleCase& c = cases[i++];
    auto next = compute_next_run_at(c.schedule, c.after, c.zone);
    const std::string ours = next ? std::to_string(next->seconds) + " " + std::to_string(next->nanos) : "none";
    // The counter rises only on a mismatch, and only the first 20 are printed in full, while the
    // final check still reports the total.
    if (ours != answer && ++mismatches <= 20) {
      ADD_FAILURE() << c.line << ": ours " << ours << ", oracle " << answer;
    }
  }
  EXPECT_EQ(i, cases.size());
  EXPECT_EQ(mismatches, 0u) << "of " << cases.size() << " cases";
}

}  // namespace
}  // namespace qm::scheduled_tasks
