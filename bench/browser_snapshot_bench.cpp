// Page snapshots and clicks through the daemon against what an agent could
// use instead, on the same Chromium program:
// - browser.snapshot (mode "full") of a generated page of 5,000 elements
//   against the same snapshot script sent as one Runtime.evaluate on raw
//   DevTools pipes (the floor) and playwright-core's ariaSnapshot() of the
//   body;
// - browser.click on a button against playwright-core's locator.click().
// Prints the medians, the ratios and the machine's load.
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "browser_bench.h"
#include "browser_host/element_scripts.h"
#include "browser_host/page_scripts.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::test;
using namespace qm::bench;

namespace {

constexpr int kSnapshotCalls = 40;
constexpr int kClickCalls = 400;
constexpr int kElements = 5000;

const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

// 250 sections of 20 elements each: a heading, a paragraph, a form with
// labelled inputs, buttons, links and a list.
std::string generated_page() {
  std::string html = "<!doctype html><html><head><title>Generated</title></head><body>\n";
  int made = 0;
  for (int s = 0; made < kElements; ++s) {
    const std::string n = std::to_string(s);
    html += "<section><h2>Section " + n + "</h2><p>Words of section " + n + "</p><form>";
    html += "<label for=\"in" + n + "\">Field " + n + "</label><input id=\"in" + n + "\">";
    html += "<input placeholder=\"Search " + n + "\"><button>Save " + n + "</button><button>Cancel</button></form>";
    html += "<nav><a href=\"#a" + n + "\">Link " + n + "</a><a href=\"#b" + n + "\">Other</a></nav>";
    html += "<ul><li>one</li><li>two</li><li><span>three</span></li></ul><div><span>tail " + n + "</span></div></section>\n";
    made += 20;
  }
  return html + "</body></html>\n";
}

// The params of the Runtime.evaluate the host sends for `expression`.
std::string evaluate_params(const std::string& expression) {
  return dump_json(Json{{"awaitPromise", true},
                        {"expression", expression},
                        {"returnByValue", true},
                        {"timeout", 25000},
                        {"userGesture", true}});
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("machine load (1 min) at start: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  TempDir site("qsb");
  {
    std::ofstream(site.path() + "/generated.html") << generated_page();
  }
  LoopbackHttpServer generated(site.path());
  LoopbackHttpServer pages(kPages);
  const std::string big = generated.url("/generated.html");
  const std::string buttons = pages.url("/input.html");

  double snap_ours = 0, snap_floor = 0, snap_parsed = 0, snap_floor_again = 0, carry_ours = 0, carry_floor = 0, click_ours = 0;
  size_t listed = 0, carried = 0;
  {
    TestDaemon daemon({"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()});
    if (!daemon.ready()) {
      std::fprintf(stderr, "daemon did not start\n");
      return 1;
    }
    TestClient client = daemon.client("bench");
    const std::string id = open_bench_browser(client, big);
    if (id.empty()) return 1;
    const Json snap = {{"browser_id", id}, {"owner_id", "bench"}, {"mode", "full"}};
    auto first = client.call("browser.snapshot", snap, std::chrono::seconds(60));
    if (!first || !first->contains("result")) {
      std::fprintf(stderr, "browser.snapshot failed: %s\n", first ? first->dump().c_str() : "no reply");
      return 1;
    }
    listed = (*first)["result"]["refs"].size();

    TempDir floor_dir("qsf");
    BarePipeChromium bare(floor_dir.path());
    const std::string bare_session = bare.open_page(big);
    for (int i = 0; i < 200; ++i) {
      if (bare.call("Runtime.evaluate", R"({"expression":"document.readyState","returnByValue":true})", bare_session)
              .find("\"complete\"") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string expression =
        browser::page_script_call(embedded_browser_snapshot_script(), {uint64_t{12}, "full"});
    const std::string command = evaluate_params(expression);
    // Both sides take the reply's text as it arrives: the bare client parses
    // nothing, so the daemon's client does not either (parsing the answer is
    // the caller's work, timed on its own below).
    std::tie(snap_ours, snap_floor) = paired_medians_us(
        kSnapshotCalls, [&] { (void)client.call_text("browser.snapshot", snap, std::chrono::seconds(60)); },
        [&] { (void)bare.call("Runtime.evaluate", command, bare_session); });
    std::tie(snap_parsed, snap_floor_again) = paired_medians_us(
        kSnapshotCalls, [&] { (void)client.call("browser.snapshot", snap, std::chrono::seconds(60)); },
        [&] { (void)bare.call("Runtime.evaluate", command, bare_session); });

    // The carriage alone: a text of the snapshot's size through the same
    // road, against the floor's round trip of the same evaluation.
    const size_t answer_bytes = dump_json((*first)["result"]).size();
    const std::string filler = "'x'.repeat(" + std::to_string(answer_bytes) + ")";
    const Json carry = {{"browser_id", id}, {"owner_id", "bench"}, {"script", filler}};
    const std::string carry_command = evaluate_params(filler);
    std::tie(carry_ours, carry_floor) = paired_medians_us(
        kSnapshotCalls, [&] { (void)client.call("browser.eval", carry, std::chrono::seconds(60)); },
        [&] { (void)bare.call("Runtime.evaluate", carry_command, bare_session); });
    carried = answer_bytes;

    client.call("browser.navigate", {{"browser_id", id}, {"owner_id", "bench"}, {"url", buttons}});
    if (!wait_bench_page_loaded(client, id)) return 1;
    const Json click = {{"browser_id", id}, {"owner_id", "bench"}, {"selector", "#button"}};
    for (int i = 0; i < kClickCalls / 10; ++i) (void)client.call("browser.click", click);
    std::vector<double> clicks;
    for (int i = 0; i < kClickCalls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      (void)client.call("browser.click", click);
      clicks.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    click_ours = median(std::move(clicks));

    close_bench_browser(daemon, client, id);
  }
  const double snap_playwright = node_script_median_us(
      "playwright_page_calls.js", {chromium_executable(), big, "aria-snapshot", std::to_string(kSnapshotCalls)});
  const double click_playwright =
      node_script_median_us("playwright_page_calls.js", {chromium_executable(), buttons, "click", std::to_string(kClickCalls)});

  std::printf("browser.snapshot (full) of a page of %d elements (%zu listed), median of %d calls:\n", kElements, listed,
              kSnapshotCalls);
  std::printf("  through the daemon:                      %9.1f us\n", snap_ours);
  std::printf("  same script, one Runtime.evaluate (floor): %7.1f us\n", snap_floor);
  std::printf("  playwright-core ariaSnapshot() of body:  %9.1f us\n", snap_playwright);
  std::printf("  ratio to the floor: %.2fx (target <= 1.15x)\n", snap_ours / snap_floor);
  if (snap_playwright > 0) std::printf("  ratio to playwright-core: %.2fx (target < 1x)\n", snap_ours / snap_playwright);
  std::printf("  under 500 ms: %s\n", snap_ours < 500000 ? "yes" : "no");
  std::printf("  (reply parsed by the client as well: %.1f us, floor %.1f us, ratio %.2fx)\n", snap_parsed,
              snap_floor_again, snap_parsed / snap_floor_again);
  std::printf("  (carriage alone: browser.eval of a %zu-byte text %.1f us, its bare round trip %.1f us)\n", carried,
              carry_ours, carry_floor);
  std::printf("browser.click on a button, median of %d calls:\n", kClickCalls);
  std::printf("  through the daemon:                      %9.1f us\n", click_ours);
  std::printf("  playwright-core locator.click():         %9.1f us\n", click_playwright);
  if (click_playwright > 0) std::printf("  ratio to playwright-core: %.2fx (target < 1x)\n", click_ours / click_playwright);
  std::printf("machine load (1 min) at end: %.2f\n", load_average());
  return 0;
}
