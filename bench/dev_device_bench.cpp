// `dev device` against its floors, in one run, with a real daemon whose
// device bridge runs on Node 22 with the stand-in hub:
// - `dev device list` against device.list sent by a bare client on the
//   daemon socket (a connection and handshake per call, as `dev` makes)
//   plus `dev --version` (the program's own start-up);
// - tools/call of device_list on a running `dev device mcp` against running
//   `dev device list` directly.
// Rounds interleave the sides; prints the medians and the ratios against
// the 1.2x targets.
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#ifndef QM_TEST_NODE_MODULES
#define QM_TEST_NODE_MODULES "/opt/quillmoret-test-node/node_modules"
#endif
#include "base/process.h"
#include "device_slow/device_support.h"
#include "program_timing.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 60;

using qm::bench::ms_since;
using qm::bench::median_of;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

// One run of argv to its end with output to /dev/null; must exit 0.
double run_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  qm::SpawnSpec spec;
  spec.program = argv.front();
  spec.argv = argv;
  spec.env = env;
  const auto start = Clock::now();
  int error = 0;
  auto pid = qm::spawn_process(spec, &error);
  int status = 0;
  if (!pid || ::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail(argv[1] + std::string(" failed"));
  }
  return ms_since(start);
}

// Reads one line from `fd` (within 120 s).
std::string read_line(int fd, std::string& buffer) {
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    if (auto end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    pollfd p{fd, POLLIN, 0};
    if (Clock::now() > deadline || ::poll(&p, 1, 1000) < 0) fail("the MCP server did not answer");
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char chunk[65536];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) fail("the MCP server ended");
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int main() {
  using namespace qm::test;
  DeviceDaemon daemon;
  if (!daemon.ready()) fail("the daemon did not start");
  daemon.devices(R"({"simulators":[{"id":"SIM-1","name":"iPhone 17","version":"iOS 26.1","platform":"ios","booted":true}],)"
                 R"("emulators":[]})");
  TempDir links("qmbv");
  const std::string dev = links.file("dev");
  if (::symlink(binary_path().c_str(), dev.c_str()) != 0) fail("cannot link dev");
  const std::vector<std::string> env = {
      "HOME=" + daemon.home(),
      "PATH=" + kNode22Bin + ":/usr/local/bin:/usr/bin:/bin",
      "QUILLMORET_RUNNING_TESTS=1",
      "LANG=C.UTF-8",
      "QUILLMORET_SOCKET_PATH=" + daemon.home() + "/d.sock",
      "QUILLMORET_DEVICE_DEV_COMMAND=" + dev,
  };

  // Like `dev`, the bare client makes one connection per call.
  auto bare_list = [&] {
    const auto start = Clock::now();
    TestClient client = daemon.client("bench");
    auto answer = client.call("device.list", qm::Json::object(), std::chrono::seconds(120));
    if (!answer || !answer->contains("result")) fail("device.list failed");
    return ms_since(start);
  };

  ChildProcess mcp = ChildProcess::spawn({dev, "device", "mcp"}, env, true);
  std::string buffer;
  uint64_t next_id = 1;
  auto mcp_call = [&](const std::string& method, const std::string& params) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) + R"(,"method":")" + method +
                             R"(","params":)" + params + "}\n";
    const auto start = Clock::now();
    if (::write(mcp.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) fail("write failed");
    const std::string answer = read_line(mcp.stdout_fd(), buffer);
    if (answer.find("\"isError\"") != std::string::npos || answer.find("\"error\"") != std::string::npos) {
      fail("the MCP server failed: " + answer);
    }
    return ms_since(start);
  };
  mcp_call("initialize", R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"bench","version":"1"}})");
  auto mcp_list = [&] { return mcp_call("tools/call", R"({"name":"device_list","arguments":{}})"); };

  // Warm up: the first list starts the bridge.
  for (int i = 0; i < 3; ++i) {
    bare_list();
    run_ms({dev, "device", "list"}, env);
    run_ms({dev, "--version"}, env);
    mcp_list();
  }
  std::vector<double> dev_list, bare, version, through_mcp;
  for (int i = 0; i < kRounds; ++i) {
    dev_list.push_back(run_ms({dev, "device", "list"}, env));
    bare.push_back(bare_list());
    version.push_back(run_ms({dev, "--version"}, env));
    through_mcp.push_back(mcp_list());
  }
  mcp.close_stdin();
  mcp.wait(std::chrono::seconds(30));

  const double listed = median_of(dev_list);
  const double floor = median_of(bare) + median_of(version);
  const double served = median_of(through_mcp);
  std::printf("dev device list:                      median %.2f ms over %d runs\n", listed, kRounds);
  std::printf("  floor: bare device.list %.2f ms + dev --version %.2f ms = %.2f ms\n", median_of(bare),
              median_of(version), floor);
  std::printf("  ratio %.3f; target <= 1.2: %s\n", listed / floor, listed <= 1.2 * floor ? "met" : "missed");
  std::printf("MCP tools/call device_list:           median %.2f ms over %d runs\n", served, kRounds);
  std::printf("  floor: dev device list run directly %.2f ms\n", listed);
  std::printf("  ratio %.3f; target <= 1.2: %s\n", served / listed, served <= 1.2 * listed ? "met" : "missed");
  return 0;
}
