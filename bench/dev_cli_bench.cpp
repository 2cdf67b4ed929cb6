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

#include "program_timing.h"
#include "support/test_client.h"

using qm::bench::median_run_us;

int main() {
  using namespace qm::test;
  TempDir home("qmbd");
  const std::string dev = home.file("dev");
  if (::symlink(binary_path().c_str(), dev.c_str()) != 0) return 1;
  const auto env = test_environment(home.path());
  constexpr int kRuns = 200;
  median_run_us({dev, "--help"}, env, 3, true);  // stages the script once

  const double dev_version = median_run_us({dev, "--version"}, env, kRuns);
  const double git_version = median_run_us({"git", "--version"}, env, kRuns);
  const double dev_help = median_run_us({dev, "--help"}, env, kRuns, true);  // the first script ends with 2
  const double bash_noop = median_run_us({"/bin/bash", "-c", ":"}, env, kRuns);
  std::printf("dev --version  %8.0f us   git --version %8.0f us   ratio %.2f (target < 1)\n", dev_version,
              git_version, dev_version / git_version);
  std::printf("dev --help     %8.0f us   bash -c :     %8.0f us   ratio %.2f (target <= 1.5)\n", dev_help, bash_noop,
              dev_help / bash_noop);
  return 0;
}
