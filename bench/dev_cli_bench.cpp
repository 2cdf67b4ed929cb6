// Start-up of the `dev` command line against the tools it is compared with,
// in one run: `dev --version` against `git --version`, and `dev --help` (the
// system script road: staging check, then bash running the script) against
// `bash -c :`. Prints the medians and their ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;

// Median wall time in microseconds of running argv to its end `runs` times.
double median_run_us(const std::vector<std::string>& argv, const std::vector<std::string>& env, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    qm::SpawnSpec spec;
    spec.program = argv.front();
    spec.argv = argv;
    spec.env = env;
    spec.search_path = "/usr/local/bin:/usr/bin:/bin";
    const auto start = Clock::now();
    int error = 0;
    auto pid = qm::spawn_process(spec, &error);
    if (!pid) {
      std::fprintf(stderr, "cannot start %s\n", argv.front().c_str());
      return -1;
    }
    int status = 0;
    ::waitpid(*pid, &status, 0);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  using namespace qm::test;
  TempDir home("qmbd");
  const std::string dev = home.file("dev");
  if (::symlink(binary_path().c_str(), dev.c_str()) != 0) return 1;
  const auto env = test_environment(home.path());
  constexpr int kRuns = 200;
  median_run_us({dev, "--help"}, env, 3);  // stages the script once

  const double dev_version = median_run_us({dev, "--version"}, env, kRuns);
  const double git_version = median_run_us({"git", "--version"}, env, kRuns);
  const double dev_help = median_run_us({dev, "--help"}, env, kRuns);
  const double bash_noop = median_run_us({"/bin/bash", "-c", ":"}, env, kRuns);
  std::printf("dev --version  %8.0f us   git --version %8.0f us   ratio %.2f (target < 1)\n", dev_version,
              git_version, dev_version / git_version);
  std::printf("dev --help     %8.0f us   bash -c :     %8.0f us   ratio %.2f (target <= 1.5)\n", dev_help, bash_noop,
              dev_help / bash_noop);
  return 0;
}
