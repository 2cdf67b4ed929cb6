// Starting a browser session, each side in the same run on the same Chromium
// program:
// - browser.session.start of a fixture page on the host socket;
// - the floor: Chromium alone, until its first Browser.getVersion reply;
// - playwright-core: launch, new page and goto of the same page.
// The sides take turns in rounds; prints the medians and the differences.
// Then the host's resident size with 16 idle sessions (Chromium excluded).
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_bench.h"
#include "browser_host/cdp.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::test;
using namespace qm::bench;
using Clock = std::chrono::steady_clock;

namespace {

// Counts the rounds that enter the medians; the node script is given the same number.
constexpr int kRounds = 10;

// Runs `f` once and returns fractional milliseconds. Whatever `f` produces has to leave through
// its captures.
template <typename F>
double time_ms(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Returns -1 on failure, which the caller takes as no figure and leaves the ratio out. The script
// has to print a single JSON object with "median_ms" on its standard output.
double playwright_median_ms(const std::string& url) {
  const std::string script = std::string(QM_SOURCE_DIR) + "/bench/playwright_launch_goto.js";
  auto run = run_program_once({program_on_path("node"), script, chromium_executable(), url, std::to_string(kRounds)},
                              {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "NODE_PATH=" + test_node_modules()},
                              "", std::chrono::seconds(600));
  auto parsed = parse_json_strict(run.out);
  if (run.status != 0 || !parsed || !parsed->contains("median_ms")) {
    std::fprintf(stderr, "playwright-core side failed: %s\n", run.err.c_str());
    return -1;
  }
  return (*parsed)["median_ms"].get<double>();
}

// Returns -1 if the text has no VmRSS line. The offset 6 skips "VmRSS:"; atol then passes over the
// blanks and stops at the unit, so "VmRSS:   40960 kB" gives 40960.
long rss_kib(pid_t pid) {
  const std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("machine load (1 min) at start: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  LoopbackHttpServer pages(std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser");
  const std::string url = pages.url("/titled.html");
  TestBrowserHost host({"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()});
  // The temporary stream closes at the end of this statement, so the policy is completely on disk
  // before the host starts.
  std::ofstream(host.browser_home() + "/policy.json") << R"({"unsandboxed_fallback": true})";
  if (!host.start()) {
    std::fprintf(stderr, "browser host did not start: %s\n", host.log().c_str());
    return 1;
  }

  std::vector<double> ours, floor;
  // The bound is inclusive: 11 rounds run, and round 0 is thrown away below.
  for (int round = 0; round <= kRounds; ++round) {
    std::string id;
    const double t = time_ms([&] {
      auto reply = host.call("browser.session.start", {{"url", url}});
      if (reply && reply->contains("result")) id = (*reply)["result"]["browser_id"].get<std::string>();
    });
    // `id` stays empty when there was no reply or it held no result, so a failed start ends the
    // run instead of entering the median as a fast one.
    if (id.empty()) {
      std::fprintf(stderr, "browser.session.start failed\n");
      return 1;
    }
    (void)host.call("browser.close", {{"browser_id", id}});
    (void)host.call("browser.session.forget", {{"browser_id", id}});

    // A new directory in every round, so Chromium alone always starts on a profile that no earlier
    // round has used.
    TempDir alone("qbs");
    // Lives outside the timed lambda so that letting go of Chromium is not counted as part of its
    // start.
    std::shared_ptr<browser::ChromiumHandle> handle;
    const double f = time_ms([&] {
      auto launched = browser::launch_chromium(alone.file("browser.log"), chromium_executable(), alone.file("profile"),
                                               false);
      if (auto* h = std::get_if<std::shared_ptr<browser::ChromiumHandle>>(&launched)) handle = *h;
    });
    if (!handle) {
      std::fprintf(stderr, "Chromium alone did not start\n");
      return 1;
    }
    handle.reset();
    if (round == 0) continue;  // warm-up
    ours.push_back(t);
    floor.push_back(f);
  }
  // Runs after the loop as one node process that does its own rounds and reports only their
  // median.
  const double playwright = playwright_median_ms(url);
  const double o = median(ours), fl = median(floor);
  std::printf("to a page, median of %d rounds:\n", kRounds);
  std::printf("  browser.session.start:                  %8.1f ms\n", o);
  std::printf("  Chromium to Browser.getVersion (floor): %8.1f ms\n", fl);
  std::printf("  playwright-core launch+newPage+goto:    %8.1f ms\n", playwright);
  // The sign is always printed: medians of 950 and 700 ms show as +250.0 ms.
  std::printf("  over the floor: %+.1f ms (target <= +300 ms)\n", o - fl);
  if (playwright > 0) std::printf("  against playwright-core: %.2fx (target < 1x)\n", o / playwright);

  // Four threads with four starts each ask for 16 sessions. Their replies are dropped, so the
  // number printed below is the host's own count, not an assumed 16.
  std::vector<std::thread> starters;
  for (int t = 0; t < 4; ++t) {
    starters.emplace_back([&] {
      for (int i = 0; i < 4; ++i) (void)host.call("browser.session.start", {{"url", url}});
    });
  }
  for (auto& t : starters) t.join();
  const auto status = host.call("browser.hostStatus");
  // Gives the host two seconds after the last start before its memory is read, so that the figure
  // is closer to an idle one.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Only the host's own pid is read, which keeps the Chromium processes out of the figure.
  // Dividing KiB by 1024 turns 40960 into 40.0.
  std::printf("host with %s idle sessions: VmRSS %.1f MB (target <= 50 MB)\n",
              status ? dump_json((*status)["result"]["sessions"]).c_str() : "?",
              static_cast<double>(rss_kib(host.process().pid())) / 1024.0);
  std::printf("machine load (1 min) at end: %.2f\n", load_average());
  return 0;
}
