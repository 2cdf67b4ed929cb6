// The terminal bridge against a stand-in session server: keystroke latency
// from the terminal to the server, and output throughput in 16 MiB frames
// against socat relaying the same stream from the socket to a pipe.
//   bench_terminal_bridge_bench [total MiB, default 512]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "support/terminal_bridge_harness.h"

using namespace qm::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrame = 16u << 20;

double elapsed_us(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::micro>(b - a).count();
}

void keystroke_latency(const std::string& dir) {
  BridgeServer server(dir + "/latency.sock");
  BridgeProcess::Options o;
  o.env = {{"BRIDGE_SOCKET_PATH", server.path()}, {"BRIDGE_SESSION_ID", "bench"}};
  BridgeProcess bridge(QM_TERMINAL_BRIDGE_PATH, o);
  if (!server.accept_one() || !server.read_frame()) {
    std::printf("latency: the bridge did not connect\n");
    return;
  }
  std::vector<double> samples;
  for (int i = 0; i < 2000; ++i) {
    const char key = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    if (::write(bridge.terminal_input(), &key, 1) != 1) break;
    auto frame = server.read_frame();
    if (!frame) break;
    samples.push_back(elapsed_us(start, Clock::now()));
  }
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  std::printf("keystroke latency: %zu keys, median %.1f us, p99 %.1f us (target median < 1000 us)\n", samples.size(),
              samples[samples.size() / 2], samples[samples.size() * 99 / 100]);
}

// Sends `total` bytes in 16 MiB output frames to `program` and times until
// its standard output (a pipe) has given them all: the payloads for the
// bridge, the whole framed stream for socat, which relays it as it is.
double relay_mib_per_s(const std::string& program, std::vector<std::string> args, const std::string& path,
                       size_t total, bool bridge) {
  BridgeServer server(path);
  BridgeProcess::Options o;
  o.env = {{"BRIDGE_SOCKET_PATH", path}, {"BRIDGE_SESSION_ID", "bench"}, {"PATH", "/usr/bin:/bin"}};
  o.args = std::move(args);
  o.on_terminal = false;
  BridgeProcess relay(program, o);
  if (!server.accept_one()) return 0;
  if (bridge && !server.read_frame()) return 0;
  std::string frame = be32(static_cast<uint32_t>(kFrame) + 1) + '\x03' + std::string(kFrame, 'x');
  const size_t frames = total / kFrame;
  // What reaches the pipe: payloads for the bridge, the whole stream for socat.
  const size_t expected = bridge ? frames * kFrame : frames * frame.size();
  const auto start = Clock::now();
  std::thread sender([&] {
    for (size_t i = 0; i < frames; ++i) {
      if (!server.send(frame)) break;
    }
  });
  size_t got = 0;
  std::vector<char> buffer(1 << 20);
  while (got < expected) {
    if (poll_one(relay.terminal_output(), POLLIN, 10000) <= 0) break;
    const ssize_t n = ::read(relay.terminal_output(), buffer.data(), buffer.size());
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const auto end = Clock::now();
  sender.join();
  if (got < expected) {
    std::printf("%s: only %zu of %zu bytes arrived\n", program.c_str(), got, expected);
    return 0;
  }
  return static_cast<double>(got) / (1 << 20) / (elapsed_us(start, end) / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t total = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512) << 20;
  char dir_template[] = "/tmp/qmtbb-XXXXXX";
  if (!::mkdtemp(dir_template)) return 1;
  const std::string dir = dir_template;
  keystroke_latency(dir);
  const double ours = relay_mib_per_s(QM_TERMINAL_BRIDGE_PATH, {}, dir + "/out.sock", total, true);
  const double socat = relay_mib_per_s("/usr/bin/socat", {"-", "UNIX-CONNECT:" + dir + "/socat.sock"},
                                       dir + "/socat.sock", total, false);
  std::printf("output throughput, %zu MiB in 16 MiB frames to a pipe: bridge %.0f MiB/s, socat %.0f MiB/s, "
              "ratio %.2f (target >= 200 MB/s and ahead of socat)\n",
              total >> 20, ours, socat, socat > 0 ? ours / socat : 0.0);
  std::filesystem::remove_all(dir);
  return 0;
}
