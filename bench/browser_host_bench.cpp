// The browser host against its floors, each pair in one run:
// - send_cdp_command of Runtime.evaluate "1" on a page session, against a
//   bare write-and-read loop on the pipe of a second Chromium (the floor) and
//   playwright-core's CDP session on a third, all the same Chromium program;
// - browser.hostStatus on the host socket, against a server that echoes one
//   frame per connection (its own process and a thread per connection, as
//   the host has).
// The sides of a pair take turns in rounds. Prints the medians, the ratios
// and the machine's load.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "base/scoped_fd.h"
#include "browser_bench.h"
#include "browser_host/cdp.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"
#include "wire/frame.h"
#include "wire/unix_socket.h"

using namespace qm;
using namespace qm::test;
using namespace qm::bench;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 2000;

// Runs playwright-core's side and gives its median, or a negative number.
double playwright_median_us() {
  return node_script_median_us("playwright_page_calls.js",
                               {chromium_executable(), "about:blank", "cdp-evaluate", std::to_string(kCalls)});
}

// Echoes one frame per connection, each connection on its own thread, in a
// process of its own as the host is. Never returns.
[[noreturn]] void serve_echo(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] {
      auto frame = read_frame(fd);
      if (auto* payload = std::get_if<std::string>(&frame)) (void)write_frame(fd, *payload);
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // The echo process is forked before any thread of ours exists.
  TempDir echo_dir("qbe");
  const std::string echo_socket = echo_dir.file("echo.sock");
  const int echo_listener = std::get<int>(bind_private_unix_listener(echo_socket));
  const pid_t echo_pid = ::fork();
  if (echo_pid == 0) serve_echo(echo_listener);
  ::close(echo_listener);
  std::printf("machine load (1 min) at start: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());

  {
    TempDir ours_dir("qbo"), floor_dir("qbf");
    auto launched = browser::launch_chromium(ours_dir.file("browser.log"), chromium_executable(),
                                             ours_dir.file("profile"), false);
    if (!std::holds_alternative<std::shared_ptr<browser::ChromiumHandle>>(launched)) {
      std::fprintf(stderr, "%s\n", browser::describe_launch_failure(std::get<browser::LaunchFailure>(launched)).c_str());
      return 1;
    }
    auto handle = std::get<std::shared_ptr<browser::ChromiumHandle>>(launched);
    std::string target;
    for (int i = 0; i < 300 && target.empty(); ++i) {
      Json targets = cdp(*handle, std::nullopt, "Target.getTargets");
      for (const auto& info : targets.value("targetInfos", Json::array())) {
        if (info.value("type", "") == "page") target = info.value("targetId", "");
      }
      if (target.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string session =
        cdp(*handle, std::nullopt, "Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
            .value("sessionId", "");
    const Json evaluate = {{"expression", "1"}};

    BarePipeChromium bare(floor_dir.path());
    const std::string bare_session = bare.attach_page_session();
    const auto [ours, floor] = paired_medians_us(
        kCalls, [&] { (void)browser::send_cdp_command(*handle, session, "Runtime.evaluate", evaluate, 30); },
        [&] { (void)bare.call("Runtime.evaluate", "{\"expression\":\"1\"}", bare_session); });
    handle.reset();
    const double playwright = playwright_median_us();

    std::printf("Runtime.evaluate \"1\", median of %d calls:\n", kCalls);
    std::printf("  send_cdp_command:              %8.1f us\n", ours);
    std::printf("  bare pipe loop (floor):        %8.1f us\n", floor);
    std::printf("  playwright-core CDP session:   %8.1f us\n", playwright);
    std::printf("  ratio to the floor: %.2fx (target <= 1.1x)\n", ours / floor);
    if (playwright > 0) std::printf("  ratio to playwright-core: %.2fx (target < 0.5x)\n", ours / playwright);
  }

  {
    TestBrowserHost host;
    if (!host.start()) {
      std::fprintf(stderr, "browser host did not start: %s\n", host.log().c_str());
      return 1;
    }
    const auto [status, echoed] =
        paired_medians_us(kCalls, [&] { (void)host.call("browser.hostStatus"); },
                          [&] { (void)browser_host_call(echo_socket, "browser.hostStatus"); });
    std::printf("one request per connection, median of %d:\n", kCalls);
    std::printf("  browser.hostStatus on the host:   %8.1f us\n", status);
    std::printf("  echo of one frame (floor):        %8.1f us\n", echoed);
    std::printf("  ratio: %.2fx (target <= 1.5x)\n", status / echoed);
  }
  std::printf("machine load (1 min) at end: %.2f\n", load_average());
  ::kill(echo_pid, SIGKILL);
  ::waitpid(echo_pid, nullptr, 0);
  return 0;
}
