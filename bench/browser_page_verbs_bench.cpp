// Page verbs through the daemon against the tools an agent could use
// instead, on the same Chromium program and the same fixture page:
// - browser.eval of "1" (daemon, router, host, page) against playwright-core's
//   page.evaluate("1") and a bare DevTools round trip of the command the verb
//   sends, on raw pipes (the floor);
// - browser.screenshot against Page.captureScreenshot over playwright-core's
//   CDP session.
// Prints the medians, the ratios and the machine's load.
#include <signal.h>

#include <cstdio>
#include <string>
#include <thread>

#include "browser_bench.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::test;
using namespace qm::bench;

namespace {

constexpr int kEvalCalls = 2000;
constexpr int kScreenshotCalls = 200;

const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("machine load (1 min) at start: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  LoopbackHttpServer pages(kPages);
  const std::string url = pages.url("/verbs.html");

  double eval_ours = 0, eval_floor = 0, shot_ours = 0, shot_floor = 0;
  {
    TestDaemon daemon({"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()});
    if (!daemon.ready()) {
      std::fprintf(stderr, "daemon did not start\n");
      return 1;
    }
    TestClient client = daemon.client("bench");
    const std::string id = open_bench_browser(client, url);
    if (id.empty()) return 1;
    const Json eval = {{"browser_id", id}, {"owner_id", "bench"}, {"script", "1"}};
    const Json shot = {{"browser_id", id}, {"owner_id", "bench"}};

    TempDir floor_dir("qbf");
    BarePipeChromium bare(floor_dir.path());
    const std::string bare_session = bare.open_page(url);
    const std::string command =
        R"({"awaitPromise":true,"expression":"1","returnByValue":true,"timeout":25000,"userGesture":true})";
    std::tie(eval_ours, eval_floor) = paired_medians_us(
        kEvalCalls, [&] { (void)client.call("browser.eval", eval); },
        [&] { (void)bare.call("Runtime.evaluate", command, bare_session); });

    // Paired with the same capture on the floor's Chromium, which runs with
    // the host's Chromium arguments.
    bool shots_ok = true;
    std::tie(shot_ours, shot_floor) = paired_medians_us(
        kScreenshotCalls,
        [&] {
          auto reply = client.call("browser.screenshot", shot, std::chrono::seconds(60));
          shots_ok = shots_ok && reply && reply->contains("result");
        },
        [&] { (void)bare.call("Page.captureScreenshot", R"({"captureBeyondViewport":false,"format":"png"})", bare_session); });
    if (!shots_ok) {
      std::fprintf(stderr, "browser.screenshot failed\n");
      return 1;
    }

    close_bench_browser(daemon, client, id);
  }
  const double eval_playwright =
      node_script_median_us("playwright_page_calls.js", {chromium_executable(), url, "evaluate", std::to_string(kEvalCalls)});
  const double shot_playwright = node_script_median_us(
      "playwright_page_calls.js", {chromium_executable(), url, "screenshot", std::to_string(kScreenshotCalls)});

  std::printf("browser.eval \"1\", median of %d calls:\n", kEvalCalls);
  std::printf("  through the daemon:              %9.1f us\n", eval_ours);
  std::printf("  bare DevTools round trip (floor): %8.1f us\n", eval_floor);
  std::printf("  playwright-core page.evaluate:   %9.1f us\n", eval_playwright);
  std::printf("  ratio to the floor: %.2fx (target <= 2x)\n", eval_ours / eval_floor);
  if (eval_playwright > 0) std::printf("  ratio to playwright-core: %.2fx (target < 1x)\n", eval_ours / eval_playwright);
  std::printf("browser.screenshot (PNG, 1280x800), median of %d calls:\n", kScreenshotCalls);
  std::printf("  through the daemon:              %9.1f us\n", shot_ours);
  std::printf("  bare DevTools round trip:        %9.1f us\n", shot_floor);
  std::printf("  playwright-core CDP session:     %9.1f us\n", shot_playwright);
  if (shot_playwright > 0) std::printf("  ratio: %.2fx (target <= 1.1x)\n", shot_ours / shot_playwright);
  std::printf("machine load (1 min) at end: %.2f\n", load_average());
  return 0;
}
