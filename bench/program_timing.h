// Timing whole runs of programs for the benchmarks that compare the program
// with another tool in the same run.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"

namespace qm::bench {

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The middle value (the upper one of an even count).
inline double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// CPU seconds (user and system) a running process has used so far; 0 when it
// cannot be read.
inline double process_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Median wall time in microseconds of running argv to its end `runs` times;
// negative when a run cannot start or ends with a status other than 0 (unless
// `any_status`).
inline double median_run_us(const std::vector<std::string>& argv, const std::vector<std::string>& env, int runs,
                            bool any_status = false) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    SpawnSpec spec;
    spec.program = argv.front();
    spec.argv = argv;
    spec.env = env;
    spec.search_path = "/usr/local/bin:/usr/bin:/bin";
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    auto pid = spawn_process(spec, &error);
    if (!pid) return -1;
    int status = 0;
    ::waitpid(*pid, &status, 0);
    if (!any_status && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) return -1;
    times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace qm::bench
