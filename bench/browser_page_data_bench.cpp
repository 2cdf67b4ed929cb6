// Log, cookie and state verbs through the daemon against what an agent could
// use instead, on the same Chromium program and the same fixture page:
// - browser.console.list of 500 entries against a bare DevTools round trip
//   of Runtime.evaluate "1" on raw pipes (the log read never reaches
//   Chromium, so it should be the faster);
// - browser.state.save of a page with 200 cookies and 1,000 storage items
//   against the same Network.getAllCookies, evaluation and private file
//   write done by the bare client (the floor);
// - browser.cookies.get of 200 cookies against playwright-core's
//   context.cookies().
// Prints the medians, the ratios and the machine's load.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "browser_bench.h"
#include "browser_host/data_scripts.h"
#include "browser_host/page_scripts.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::test;
using namespace qm::bench;

namespace {

constexpr int kLogCalls = 2000;
constexpr int kSaveCalls = 200;
constexpr int kCookieCalls = 500;

const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

// 500 console entries, 100 cookies of the page's host (Chromium keeps at
// most 180 a host; 100 more go to "bench.test") and 500 items in each
// storage.
const std::string kFillPage =
    "(() => { for (let i = 0; i < 500; i += 1) console.log('entry ' + i);"
    " for (let i = 0; i < 100; i += 1) document.cookie = 'c' + i + '=value-' + i + '; path=/';"
    " for (let i = 0; i < 500; i += 1) { localStorage.setItem('l' + i, 'local value ' + i);"
    " sessionStorage.setItem('s' + i, 'session value ' + i); } return document.cookie.split('; ').length; })()";

// What a bare client does to save the same state: two replies written to a
// new private file, synced and renamed over the target.
bool write_floor_file(const std::string& target, const std::string& cookies, const std::string& storage) {
  const std::string temporary = target + ".tmp-" + new_uuid_v4();
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string bytes = cookies + storage;
  const bool ok = write_all(fd, bytes) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(temporary.c_str(), target.c_str()) == 0;
}

// The 100 cookies of "bench.test", as "Network.setCookies" params.
Json other_domain_cookies() {
  Json cookies = Json::array();
  for (int i = 0; i < 100; ++i) {
    cookies.push_back({{"name", "h" + std::to_string(i)}, {"value", "value-" + std::to_string(i)}, {"domain", "bench.test"},
                       {"path", "/"}});
  }
  return Json{{"cookies", cookies}};
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("machine load (1 min) at start: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  LoopbackHttpServer pages(kPages);
  const std::string url = pages.url("/verbs.html");

  double list_ours = 0, list_floor = 0, list_host = 0, eval_daemon = 0, save_ours = 0, save_floor = 0, cookies_ours = 0;
  double read_storage_ours = 0, read_storage_bare = 0, read_cookies_ours = 0, read_cookies_bare = 0;
  size_t listed = 0, cookie_count = 0;
  {
    TestDaemon daemon({"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()});
    if (!daemon.ready()) {
      std::fprintf(stderr, "daemon did not start\n");
      return 1;
    }
    TestClient client = daemon.client("bench");
    const std::string id = open_bench_browser(client, url);
    if (id.empty()) return 1;
    const Json on_page = {{"browser_id", id}, {"owner_id", "bench"}};
    Json fill = on_page;
    fill["script"] = kFillPage;
    client.call("browser.eval", fill);
    const Json more_cookies = other_domain_cookies();
    for (const Json& cookie : more_cookies["cookies"]) {
      Json set = on_page;
      set.update(cookie);
      client.call("browser.cookies.set", set);
    }

    TempDir files("qbd");
    BarePipeChromium bare(files.path());
    const std::string session = bare.open_page(url);
    for (const char* domain : {"Page.enable", "Runtime.enable", "Network.enable"}) (void)bare.call(domain, "{}", session);
    for (int i = 0; i < 200; ++i) {
      const std::string state = bare.call("Runtime.evaluate", R"({"expression":"document.readyState"})", session);
      if (state.find("\"value\":\"complete\"") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    bare.call("Runtime.evaluate", Json{{"expression", kFillPage}, {"returnByValue", true}}.dump(), session);
    bare.call("Network.setCookies", other_domain_cookies().dump(), session);

    // The log read is answered in the host; the floor reaches Chromium.
    // Both sides take the reply's text as it arrives (the bare client parses
    // nothing either); the entries are counted once, after the timing.
    const std::string one =
        R"({"awaitPromise":true,"expression":"1","returnByValue":true,"timeout":25000,"userGesture":true})";
    std::optional<std::string> list_reply;
    std::tie(list_ours, list_floor) = paired_medians_us(
        kLogCalls, [&] { list_reply = client.call_text("browser.console.list", on_page); },
        [&] { (void)bare.call("Runtime.evaluate", one, session); });
    if (auto reply = list_reply ? parse_json_strict(*list_reply) : std::nullopt; reply && reply->contains("result")) {
      listed = (*reply)["result"]["messages"].size();
    }

    // For the reading of the figures: the same read sent straight to the
    // host's socket, and an evaluation of "1" through the daemon.
    const std::string host_socket = daemon.home() + "/.quillmoret/browser/browser-host.sock";
    Json eval_one = on_page;
    eval_one["script"] = "1";
    std::tie(list_host, eval_daemon) = paired_medians_us(
        kLogCalls / 4, [&] { (void)browser_host_call(host_socket, "browser.console.list", on_page); },
        [&] { (void)client.call("browser.eval", eval_one); });

    Json save = on_page;
    save["path"] = files.file("ours.json");
    const std::string read_storage =
        Json{{"expression", browser::page_script_call(embedded_browser_state_read_script(), {})},
             {"awaitPromise", true},
             {"returnByValue", true},
             {"timeout", 25000},
             {"userGesture", true}}
            .dump();
    bool saves_ok = true;
    std::tie(save_ours, save_floor) = paired_medians_us(
        kSaveCalls,
        [&] {
          auto reply = client.call("browser.state.save", save, std::chrono::seconds(60));
          saves_ok = saves_ok && reply && reply->contains("result");
        },
        [&] {
          const std::string cookies = bare.call("Network.getAllCookies", "{}", session);
          const std::string storage = bare.call("Runtime.evaluate", read_storage, session);
          saves_ok = saves_ok && write_floor_file(files.file("floor.json"), cookies, storage);
        });
    if (!saves_ok) {
      std::fprintf(stderr, "a state save failed\n");
      return 1;
    }

    // For the reading of the save's figure: its two reads one at a time,
    // through the daemon and by the bare client.
    Json eval_state = on_page;
    eval_state["script"] = browser::page_script_call(embedded_browser_state_read_script(), {});
    std::tie(read_storage_ours, read_storage_bare) =
        paired_medians_us(kSaveCalls / 2, [&] { (void)client.call("browser.eval", eval_state); },
                          [&] { (void)bare.call("Runtime.evaluate", read_storage, session); });
    std::tie(read_cookies_ours, read_cookies_bare) =
        paired_medians_us(kSaveCalls / 2, [&] { (void)client.call("browser.cookies.get", on_page); },
                          [&] { (void)bare.call("Network.getAllCookies", "{}", session); });

    std::vector<double> times;
    for (int i = 0; i < kCookieCalls + kCookieCalls / 10; ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = client.call("browser.cookies.get", on_page);
      const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
      if (i >= kCookieCalls / 10) times.push_back(us);
      if (reply && reply->contains("result")) cookie_count = (*reply)["result"]["cookies"].size();
    }
    cookies_ours = median(times);
    close_bench_browser(daemon, client, id);
  }
  const double cookies_playwright =
      node_script_median_us("playwright_page_calls.js", {chromium_executable(), url, "cookies", std::to_string(kCookieCalls)});

  std::printf("browser.console.list of %zu entries, median of %d calls:\n", listed, kLogCalls);
  std::printf("  through the daemon:                     %9.1f us\n", list_ours);
  std::printf("  bare Runtime.evaluate \"1\" round trip:   %9.1f us\n", list_floor);
  std::printf("  ratio: %.2fx (target < 1x)\n", list_ours / list_floor);
  std::printf("  (the same read straight to the host's socket: %.1f us; browser.eval \"1\" through the daemon: %.1f us)\n",
              list_host, eval_daemon);
  std::printf("browser.state.save (200 cookies, 1,000 storage items), median of %d calls:\n", kSaveCalls);
  std::printf("  through the daemon:                     %9.1f us\n", save_ours);
  std::printf("  bare cookies + evaluation + write (floor): %6.1f us\n", save_floor);
  std::printf("  ratio to the floor: %.2fx (target <= 1.2x)\n", save_ours / save_floor);
  std::printf("  (the save asks for both reads at once; one at a time, the storage script through browser.eval: %.1f us,\n"
              "   bare: %.1f us; browser.cookies.get: %.1f us, bare Network.getAllCookies: %.1f us)\n",
              read_storage_ours, read_storage_bare, read_cookies_ours, read_cookies_bare);
  std::printf("browser.cookies.get of %zu cookies, median of %d calls:\n", cookie_count, kCookieCalls);
  std::printf("  through the daemon:                     %9.1f us\n", cookies_ours);
  std::printf("  playwright-core context.cookies():      %9.1f us\n", cookies_playwright);
  if (cookies_playwright > 0) std::printf("  ratio: %.2fx (target < 1x)\n", cookies_ours / cookies_playwright);
  std::printf("machine load (1 min) at end: %.2f\n", load_average());
  return 0;
}
