// The browser viewer over loopback HTTP with Debian's Chromium, against the
// floors it could not beat:
// - frame poll latency (p50, p99) of "browser.viewer.frame" against a
//   trivial loopback HTTP server in this program answering a body of the
//   same size, one request per connection for both (target <= 2x, p50 under
//   5 ms);
// - frames per second reaching a viewer that polls an animated page as fast
//   as it can, against the Page.screencastFrame events a playwright-core
//   CDP session receives on the same page (target >= 0.9x);
// - the host's CPU while a viewer polls 30 times a second (target under 10%
//   of a core).
// Prints the figures, the ratios and the machine's load.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>

#include "base/socket_io.h"
#include "base/text.h"
#include "browser_bench.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/test_client.h"
#include "support/viewer_http_client.h"

using namespace qm;
using namespace qm::test;
using namespace qm::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kPolls = 600;
constexpr int kFpsSeconds = 5;
const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

// Answers every request on 127.0.0.1 with the same JSON body, one request
// per connection, as the viewer endpoint does.
class TrivialHttpServer {
 public:
  explicit TrivialHttpServer(std::string body) : body_(std::move(body)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 64);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::thread([this, fd] { serve(fd); }).detach();
      }
    });
  }
  ~TrivialHttpServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }

 private:
  void serve(int fd) {
    std::string in;
    char chunk[4096];
    size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      in.append(chunk, static_cast<size_t>(n));
    }
    (void)send_all_bytes(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_);
    ::close(fd);
  }
  std::string body_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Seconds of CPU (user and system) the process has used.
double cpu_seconds(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  const auto fields = split_on(std::string_view(stat).substr(close + 2), ' ');
  const double ticks = std::stod(std::string(fields[11])) + std::stod(std::string(fields[12]));
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double node_fps(const std::string& url) {
  auto run = run_program_once({program_on_path("node"), std::string(QM_SOURCE_DIR) + "/bench/playwright_screencast.js",
                               chromium_executable(), url, std::to_string(kFpsSeconds)},
                              {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp", "NODE_PATH=" + test_node_modules()}, "",
                              std::chrono::seconds(300));
  auto parsed = parse_json_strict(run.out);
  if (run.status != 0 || !parsed || !parsed->contains("fps")) {
    std::fprintf(stderr, "playwright_screencast.js failed: %s\n", run.err.c_str());
    return -1;
  }
  return (*parsed)["fps"].get<double>();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  std::printf("machine load (1 min) at start: %.2f on %u cores\n", load_average(), std::thread::hardware_concurrency());
  LoopbackHttpServer pages(kPages);
  const std::string url = pages.url("/animated.html");

  TestDaemon daemon({"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()});
  if (!daemon.ready()) {
    std::fprintf(stderr, "daemon did not start\n");
    return 1;
  }
  TestClient client = daemon.client("bench");
  client.call("browser.policy.set", {{"unsandboxed_fallback", true}});
  auto opened = client.call("browser.open", {{"url", url}, {"owner_id", "bench"}}, 120s);
  if (!opened || !opened->contains("result")) {
    std::fprintf(stderr, "browser.open failed: %s\n", opened ? opened->dump().c_str() : "no reply");
    return 1;
  }
  const std::string id = (*opened)["result"]["browser_id"];
  for (int i = 0; i < 100; ++i) {
    auto ready = client.call("browser.eval", {{"browser_id", id}, {"script", "document.readyState"}});
    if (ready && (*ready)["result"]["result"] == "complete") break;
    std::this_thread::sleep_for(100ms);
  }
  auto endpoint = client.call("browser.viewer.endpoint", {{"browser_id", id}}, 60s);
  if (!endpoint || !endpoint->contains("result")) {
    std::fprintf(stderr, "browser.viewer.endpoint failed: %s\n", endpoint ? endpoint->dump().c_str() : "no reply");
    return 1;
  }
  const uint16_t port = (*endpoint)["result"]["port"];
  const std::string token = (*endpoint)["result"]["token"];
  auto poll = [&](uint64_t after) {
    return viewer_http_exchange(port, viewer_command_request(
                                          token, Json{{"method", "browser.viewer.frame"},
                                                      {"params", {{"after_sequence", after}}}}));
  };
  // Wait for the screencast's first frame.
  for (int i = 0; i < 300 && poll(0).body["result"].value("sequence", uint64_t{0}) == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  const ViewerHttpReply sample = poll(0);
  TrivialHttpServer floor(sample.raw_body);

  // Latency, the two sides taking turns in rounds.
  std::vector<double> ours, theirs, direct;
  auto timed = [](auto&& f, std::vector<double>& out) {
    const auto start = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  const std::string floor_request = viewer_command_request(token, Json{{"method", "browser.viewer.frame"}});
  // The same command sent straight to the host's socket: what the HTTP
  // endpoint adds on top of it.
  const std::string host_socket = daemon.home() + "/.quillmoret/browser/browser-host.sock";
  const Json direct_params = {{"browser_id", id}, {"viewer_id", (*endpoint)["result"]["viewer_id"]}};
  for (int round = 0; round < 20; ++round) {
    for (int i = 0; i < kPolls / 20; ++i) timed([&] { (void)poll(0); }, ours);
    for (int i = 0; i < kPolls / 20; ++i) timed([&] { (void)viewer_http_exchange(floor.port(), floor_request); }, theirs);
    for (int i = 0; i < kPolls / 20; ++i) {
      timed([&] { (void)browser_host_call(host_socket, "browser.viewer.frame", direct_params); }, direct);
    }
  }

  // Frames reaching a polling viewer.
  uint64_t last = 0, frames = 0;
  const uint64_t first_sequence = poll(0).body["result"].value("sequence", uint64_t{0});
  const auto fps_start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - fps_start < std::chrono::seconds(kFpsSeconds)) {
    const ViewerHttpReply reply = poll(last);
    const uint64_t sequence = reply.body["result"].value("sequence", uint64_t{0});
    if (sequence != last && sequence != 0) {
      ++frames;
      last = sequence;
    }
  }
  const double fps_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - fps_start).count();
  const double fps_ours = static_cast<double>(frames) / fps_seconds;
  // What the host itself received meanwhile: the sequence counts every frame.
  const double fps_host = static_cast<double>(last - first_sequence) / fps_seconds;

  // Host CPU at 30 polls a second.
  auto status = browser_host_call(host_socket, "browser.hostStatus");
  const pid_t host = status ? (*status)["result"].value("pid", -1) : -1;
  double cpu_share = -1;
  if (host > 0) {
    const double cpu_before = cpu_seconds(host);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30 * kFpsSeconds; ++i) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(1000000 / 30) * i);
      (void)poll(last);
    }
    cpu_share = (cpu_seconds(host) - cpu_before) /
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  client.call("browser.close", {{"browser_id", id}});
  if (host > 0) ::kill(host, SIGKILL);
  const double fps_playwright = node_fps(url);

  std::printf("frame poll over HTTP (%zu-byte body), %d polls each:\n", sample.raw_body.size(), kPolls);
  std::printf("  viewer endpoint:      p50 %7.3f ms  p99 %7.3f ms\n", percentile(ours, 0.5), percentile(ours, 0.99));
  std::printf("  trivial server floor: p50 %7.3f ms  p99 %7.3f ms\n", percentile(theirs, 0.5), percentile(theirs, 0.99));
  std::printf("  host socket alone:    p50 %7.3f ms  p99 %7.3f ms\n", percentile(direct, 0.5), percentile(direct, 0.99));
  std::printf("  ratio p50 %.2fx, p99 %.2fx (target <= 2x, p50 under 5 ms)\n",
              percentile(ours, 0.5) / percentile(theirs, 0.5), percentile(ours, 0.99) / percentile(theirs, 0.99));
  std::printf("frames per second of an animated page over %d s:\n", kFpsSeconds);
  std::printf("  reaching a polling viewer:             %6.1f\n", fps_ours);
  std::printf("  received by the host meanwhile:        %6.1f\n", fps_host);
  std::printf("  playwright-core CDP screencast events: %6.1f\n", fps_playwright);
  if (fps_playwright > 0) std::printf("  ratio %.2fx (target >= 0.9x)\n", fps_ours / fps_playwright);
  std::printf("host CPU at 30 polls a second: %.1f%% of a core (target under 10%%)\n", cpu_share * 100);
  std::printf("machine load (1 min) at end: %.2f\n", load_average());
  return 0;
}
