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
#include "browser_host/cdp.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"
#include "wire/frame.h"
#include "wire/unix_socket.h"

using namespace qm;
using namespace qm::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCalls = 2000;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The two sides take turns in rounds, so a change of the machine's load
// falls on both; gives both medians.
template <typename A, typename B>
std::pair<double, double> paired_medians_us(int n, A a, B b) {
  for (int i = 0; i < n / 10; ++i) {
    a();
    b();
  }
  std::vector<double> times_a, times_b;
  auto time = [](auto& f, std::vector<double>& out) {
    auto start = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  const int rounds = 20;
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < n / rounds; ++i) time(a, times_a);
    for (int i = 0; i < n / rounds; ++i) time(b, times_b);
  }
  return {median(times_a), median(times_b)};
}

std::string program_on_path(const std::string& name) {
  for (auto dir : {"/usr/local/bin", "/usr/bin", "/bin"}) {
    const std::string candidate = std::string(dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// A Chromium on raw pipes: commands written whole, replies found by the
// prefix of their id, nothing parsed.
class BarePipeChromium {
 public:
  explicit BarePipeChromium(const std::string& folder) {
    auto commands = std::get<std::pair<int, int>>(browser::open_chromium_pipe());
    auto events = std::get<std::pair<int, int>>(browser::open_chromium_pipe());
    SpawnSpec spec;
    spec.program = chromium_executable();
    spec.argv = browser::chromium_arguments(spec.program, folder + "/profile", false);
    spec.env = environment_with({});
    spec.fixed_fds = {{commands.first, 3}, {events.second, 4}};
    int error = 0;
    pid_ = spawn_process(spec, &error).value_or(-1);
    ::close(commands.first);
    ::close(events.second);
    write_fd_ = commands.second;
    read_fd_ = events.first;
  }
  ~BarePipeChromium() {
    ::close(write_fd_);
    ::close(read_fd_);
    if (pid_ > 0) {
      ::killpg(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // The reply's text.
  std::string call(const std::string& method, const std::string& params, const std::string& session = "") {
    const uint64_t id = next_id_++;
    std::string command = "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
    if (!session.empty()) command += ",\"sessionId\":\"" + session + "\"";
    command += "}";
    command.push_back('\0');
    if (!write_all(write_fd_, command)) return {};
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      size_t nul;
      while ((nul = buffer_.find('\0')) != std::string::npos) {
        std::string message = buffer_.substr(0, nul);
        buffer_.erase(0, nul + 1);
        if (message.starts_with(prefix)) return message;
      }
      char buf[8192];
      ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  uint64_t next_id_ = 1;
  std::string buffer_;
};

std::string field(const std::string& text, const std::string& key) {
  size_t at = text.find("\"" + key + "\":\"");
  if (at == std::string::npos) return {};
  at += key.size() + 4;
  return text.substr(at, text.find('"', at) - at);
}

// Runs playwright-core's side and gives its median, or a negative number.
double playwright_median_us() {
  const std::string script = std::string(QM_SOURCE_DIR) + "/bench/playwright_cdp_evaluate.js";
  auto run = run_program_once({program_on_path("node"), script, chromium_executable(), std::to_string(kCalls)},
                              {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp",
                               "NODE_PATH=" + test_node_modules()},
                              "", std::chrono::seconds(300));
  auto parsed = parse_json_strict(run.out);
  if (run.status != 0 || !parsed || !parsed->contains("median_us")) {
    std::fprintf(stderr, "playwright-core side failed: %s\n", run.err.c_str());
    return -1;
  }
  return (*parsed)["median_us"].get<double>();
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

double load_average() {
  double one = 0;
  std::sscanf(slurp("/proc/loadavg").c_str(), "%lf", &one);
  return one;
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
    std::string bare_target;
    for (int i = 0; i < 300 && bare_target.empty(); ++i) {
      std::string targets = bare.call("Target.getTargets", "{}");
      size_t page = targets.find("\"type\":\"page\"");
      if (page != std::string::npos) {
        size_t start = targets.rfind("\"targetId\":\"", page);
        bare_target = field(targets.substr(start), "targetId");
      }
      if (bare_target.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const std::string bare_session =
        field(bare.call("Target.attachToTarget", "{\"flatten\":true,\"targetId\":\"" + bare_target + "\"}"), "sessionId");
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
