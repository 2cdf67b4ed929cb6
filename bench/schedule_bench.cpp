// Time per next run of each schedule kind, in America/New_York and in UTC,
// against `systemd-analyze calendar --iterations=N` computing N successive
// runs of the same calendar in the same zone (its start-up taken out with a
// one-iteration run). Prints both per-run times and the ratio.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scheduled_tasks/schedule.h"
#include "scheduled_tasks/zone.h"

using namespace qm::scheduled_tasks;
using Steady = std::chrono::steady_clock;

namespace {

double run_seconds(const std::string& command) {
  const auto start = Steady::now();
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return std::chrono::duration<double>(Steady::now() - start).count();
}

// Median of three, for the noisy process starts.
double median_run(const std::string& command) {
  double a = run_seconds(command), b = run_seconds(command), c = run_seconds(command);
  if (a > b) std::swap(a, b);
  if (b > c) std::swap(b, c);
  if (a > b) std::swap(a, b);
  return b;
}

}  // namespace

int main() {
  struct Case {
    const char* name;
    Schedule schedule;
    const char* calendar;  // the same calendar for systemd
  } cases[] = {
      {"daily 09:30", Schedule{ScheduleKind::kDaily, {}, 0, 0, 0, 9, 30, {}}, "*-*-* 09:30:00"},
      {"weekly Mon 09:30", Schedule{ScheduleKind::kWeekly, {}, 0, 2, 0, 9, 30, {}}, "Mon *-*-* 09:30:00"},
      {"monthly 15th 09:30", Schedule{ScheduleKind::kMonthly, {}, 0, 0, 15, 9, 30, {}}, "*-*-15 09:30:00"},
      {"cron */15 * * * *", Schedule{ScheduleKind::kCron, {}, 0, 0, 0, 0, 0, "*/15 * * * *"}, "*-*-* *:00/15:00"},
      {"cron 0 9 * * 1-5", Schedule{ScheduleKind::kCron, {}, 0, 0, 0, 0, 0, "0 9 * * 1-5"}, "Mon..Fri *-*-* 09:00:00"},
      {"cron 0 0 30 2 * (worst)", Schedule{ScheduleKind::kCron, {}, 0, 0, 0, 0, 0, "0 0 30 2 *"}, "*-02-30 00:00:00"},
  };
  const int n = 2000;
  std::printf("%-26s %-17s %12s %14s %8s\n", "schedule", "zone", "ours/run", "systemd/run", "ratio");
  for (const char* zone_name : {"America/New_York", "UTC"}) {
    const absl::TimeZone zone = *load_named_zone(zone_name);
    for (const Case& c : cases) {
      const bool never = c.schedule.kind == ScheduleKind::kCron && c.schedule.expression == "0 0 30 2 *";
      const int calls = never ? 200 : n;
      Instant after{1765000000, 0};
      const auto start = Steady::now();
      for (int i = 0; i < calls; ++i) {
        auto next = compute_next_run_at(c.schedule, after, zone);
        if (next) after = *next;
      }
      const double ours = std::chrono::duration<double>(Steady::now() - start).count() / calls;
      const std::string spec = std::string("'") + c.calendar + " " + zone_name + "'";
      double theirs = -1;
      if (!never) {
        const double one = median_run("systemd-analyze calendar --iterations=1 " + spec);
        const double many = median_run("systemd-analyze calendar --iterations=" + std::to_string(n) + " " + spec);
        if (one >= 0 && many >= 0) theirs = (many - one) / (n - 1);
      } else {
        // systemd sees at once that 30 February never comes; one run is its whole cost.
        theirs = median_run("systemd-analyze calendar --iterations=1 " + spec);
      }
      if (theirs > 0) {
        std::printf("%-26s %-17s %9.2f us %11.2f us %7.1fx\n", c.name, zone_name, ours * 1e6, theirs * 1e6,
                    theirs / ours);
      } else {
        std::printf("%-26s %-17s %9.2f us %14s\n", c.name, zone_name, ours * 1e6, "(unavailable)");
      }
    }
  }
  return 0;
}
