// Timing whole runs of programs for the benchmarks that compare the program
// with another tool in the same run.
#pragma once

#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/process.h"

namespace qm::bench {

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
