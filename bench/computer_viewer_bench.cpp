// The viewer's "frame" command of a computer whose latest frame is a cached
// 1 MiB PNG, through the loopback HTTP endpoint, versus the same bytes as a
// static file from `python3 -m http.server` in the same run; one poller at a
// time, then 32 concurrent pollers. Prints each side's median and the ratio.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/encoding.h"
#include "base/scoped_fd.h"
#include "computer_host/host_service.h"
#include "computer_host/viewer/grants.h"
#include "computer_host/viewer/viewer_server.h"
#include "support/test_client.h"

using namespace qm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrameBytes = 1048576;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v[v.size() / 2];
}

// One request on a fresh connection; each piece of the answer goes to `take`.
template <typename Take>
void exchange_pieces(uint16_t port, const std::string& request, Take take) {
  ScopedFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    take(buf, static_cast<size_t>(n));
  }
}

// The bytes of the whole answer.
std::string exchange(uint16_t port, const std::string& request) {
  std::string out;
  exchange_pieces(port, request, [&](const char* bytes, size_t n) { out.append(bytes, n); });
  return out;
}

// The length of the answer, counted as it streams in: the timed requests keep
// no copy, so the client's own allocations (whose cost jumps with the answer's
// size as the allocator changes strategy) stay out of the figures.
size_t exchange_size(uint16_t port, const std::string& request) {
  size_t total = 0;
  exchange_pieces(port, request, [&](const char*, size_t n) { total += n; });
  return total;
}

struct Side {
  double single_ms;
  double concurrent_ms;
  size_t retried;
};

// Median latency of `request`, alone and with 32 pollers at once. An answer
// shorter than `min_size` (a connection refused at the limit) is retried.
Side measure(uint16_t port, const std::string& request, size_t min_size) {
  std::vector<double> single;
  size_t retried = 0;
  for (int i = 0; i < 10; ++i) (void)exchange_size(port, request);
  for (int i = 0; i < 60; ++i) {
    const auto start = Clock::now();
    const size_t answer = exchange_size(port, request);
    single.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (answer < min_size) ++retried;
  }
  std::vector<double> all;
  std::mutex lock;
  std::vector<std::thread> pollers;
  for (int t = 0; t < 32; ++t) {
    pollers.emplace_back([&] {
      std::vector<double> mine;
      size_t again = 0;
      for (int i = 0; i < 15; ++i) {
        const auto start = Clock::now();
        while (exchange_size(port, request) < min_size) ++again;
        mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
      std::lock_guard<std::mutex> guard(lock);
      all.insert(all.end(), mine.begin(), mine.end());
      retried += again;
    });
  }
  for (auto& p : pollers) p.join();
  return Side{median(single), median(all), retried};
}

}  // namespace

int main() {
  test::TempDir dir("qvb");
  std::string png(kFrameBytes, '\0');
  secure_random_bytes(png.data(), png.size());
  std::memcpy(png.data(), "\x89PNG\r\n\x1a\n", 8);

  auto state = std::make_shared<computer::ComputerHostState>();
  state->home = dir.path();
  auto c = std::make_shared<computer::Computer>();
  c->computer_id = "a";
  c->name = "Bench";
  c->backend = "desktop";
  c->worktree_path = dir.path();
  c->state_dir = dir.file("a");
  c->frame_png = png;
  c->width = 1440;
  c->height = 900;
  c->frame_number = 1;
  state->computers["a"] = c;
  auto bound = computer::bind_loopback_listener();
  if (bound.index() != 0) return 1;
  const int listener = std::get<int>(bound);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);
  state->viewer_port = port;
  std::thread(computer::computer_viewer_accept, state, listener).detach();
  std::string token;
  {
    std::lock_guard<std::mutex> guard(c->lock);
    auto grant = computer::issue_computer_viewer_token(*state, "a", dir.path());
    token = std::get<Json>(grant)["token"];
  }
  const std::string body = R"({"argv":["frame"]})";
  const std::string frame_request = "POST /command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                    "\r\nAuthorization: Bearer " + token + "\r\nContent-Type: application/json\r\n" +
                                    "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  const std::string check = exchange(port, frame_request);
  if (check.find(encode_base64(png).substr(0, 64)) == std::string::npos) {
    std::fprintf(stderr, "frame answer lacks the image: %s\n", check.substr(0, 200).c_str());
    return 1;
  }

  // The static side: the same bytes as a file.
  const std::string site = dir.file("site");
  ::mkdir(site.c_str(), 0700);
  std::ofstream(site + "/frame.png", std::ios::binary) << png;
  const uint16_t static_port = [] {
    ScopedFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&a), &l);
    return ntohs(a.sin_port);
  }();
  test::ChildProcess server = test::ChildProcess::spawn(
      {"/usr/bin/python3", "-m", "http.server", std::to_string(static_port), "--bind", "127.0.0.1", "--directory", site},
      test::test_environment(dir.path()), false, dir.file("http.log"));
  const std::string static_request = "GET /frame.png HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (!test::eventually([&] { return exchange(static_port, static_request).size() > kFrameBytes; },
                        std::chrono::seconds(20))) {
    std::fprintf(stderr, "python3 -m http.server did not answer\n");
    return 1;
  }

  const Side ours = measure(port, frame_request, kFrameBytes);
  const Side theirs = measure(static_port, static_request, kFrameBytes);
  std::printf("frame of a cached 1 MiB PNG (answer %zu bytes) vs the same bytes from python3 -m http.server\n",
              check.size());
  std::printf("single poller:   ours %.2f ms, static server %.2f ms, ratio %.2fx\n", ours.single_ms,
              theirs.single_ms, theirs.single_ms / ours.single_ms);
  std::printf("32 pollers:      ours %.2f ms, static server %.2f ms, ratio %.2fx (median per request)\n",
              ours.concurrent_ms, theirs.concurrent_ms, theirs.concurrent_ms / ours.concurrent_ms);
  std::printf("connections refused at the 32-connection limit and retried: ours %zu, static %zu\n", ours.retried,
              theirs.retried);
  server.kill(SIGTERM);
  server.wait(std::chrono::seconds(5));
  return 0;
}
