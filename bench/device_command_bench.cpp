// `device.command` of the stand-in automation program through the daemon and
// its device bridge, against running the same program with Node directly
// (the floor), in one run; prints the medians, their ratio and whether the
// command stays within 1.3 times the floor plus 5 ms.
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#ifndef QM_TEST_NODE_MODULES
// Stands ahead of device_support.h so that the header sees a value in either case; one given by
// the build wins over this path.
#define QM_TEST_NODE_MODULES "/opt/quillmoret-test-node/node_modules"
#endif
#include "base/process.h"
#include "device_slow/device_support.h"
#include "program_timing.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 40;

using qm::bench::ms_since;
using qm::bench::median_of;

}  // namespace

int main() {
  using qm::Json;
  qm::test::DeviceDaemon daemon;
  if (!daemon.ready()) {
    std::fprintf(stderr, "the daemon did not start\n");
    return 1;
  }
  // The id SIM-1 must agree with the one in device.open and with --udid in the direct run below.
  daemon.devices(R"({"simulators":[{"id":"SIM-1","name":"iPhone 17","version":"iOS 26.1","platform":"ios","booted":true}],)"
                 R"("emulators":[]})");
  qm::test::TestClient client = daemon.client();
  // Opened once and outside the timing. The answer also names the Node program, the script and the
  // session, so the direct run uses the same ones as the daemon.
  auto opened = client.call("device.open", {{"platform", "ios"}, {"id", "SIM-1"}, {"owner", "bench"}}, std::chrono::seconds(120));
  if (!opened || !opened->contains("result")) {
    std::fprintf(stderr, "device.open failed: %s\n", opened ? opened->dump().c_str() : "no answer");
    return 1;
  }
  // A reference into opened, which therefore has to outlive it.
  const Json& result = (*opened)["result"];
  const std::string node = result["node"];
  const std::string agent_cli = result["agent_cli"];
  const std::string session = result["device"]["session"];
  // The owner is the one that opened the device above.
  const Json command = {{"owner", "bench"}, {"argv", {"snapshot"}}};

  // Every call goes over the one client connection, so a sample holds no connect or handshake.
  auto through_daemon = [&] {
    const auto start = Clock::now();
    auto answer = client.call("device.command", command, std::chrono::seconds(120));
    if (!answer || !answer->contains("result")) {
      std::fprintf(stderr, "device.command failed: %s\n", answer ? answer->dump().c_str() : "no answer");
      std::exit(1);
    }
    return ms_since(start);
  };
  qm::SpawnSpec direct;
  direct.program = node;
  direct.argv = {node, agent_cli, "snapshot", "--platform", "ios", "--udid", "SIM-1", "--session", session};
  direct.env = qm::environment_with({{"AGENT_DEVICE_NO_UPDATE_NOTIFIER", "1"}});
  // Times the whole life of the process, Node's start-up included. The checks run in order: the
  // pid is used only if the spawn gave one, and the exit code is read only after a normal exit.
  auto with_node = [&] {
    const auto start = Clock::now();
    int error = 0;
    auto pid = qm::spawn_process(direct, &error);
    int status = 0;
    if (!pid || ::waitpid(*pid, &status, 0) != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "the direct run failed\n");
      std::exit(1);
    }
    return ms_since(start);
  };

  // Three unrecorded rounds keep first-use costs out of the medians.
  for (int i = 0; i < 3; ++i) {
    through_daemon();
    with_node();
  }
  std::vector<double> daemon_ms, node_ms;
  // The two sides alternate, so a slow spell of the machine falls on both.
  for (int i = 0; i < kRounds; ++i) {
    daemon_ms.push_back(through_daemon());
    node_ms.push_back(with_node());
  }
  const double bridged = median_of(daemon_ms);
  const double floor = median_of(node_ms);
  // With a floor of 100 ms the limit is 135 ms. The fixed 5 ms matter more the faster the program
  // is.
  const double allowed = 1.3 * floor + 5.0;
  std::printf("device.command through daemon and bridge: median %.2f ms over %d runs\n", bridged, kRounds);
  std::printf("same program run with node directly:      median %.2f ms over %d runs\n", floor, kRounds);
  std::printf("ratio %.3f; target <= 1.3x + 5 ms = %.2f ms: %s\n", bridged / floor, allowed,
              bridged <= allowed ? "met" : "missed");
  // A missed target is only printed; the exit status is 1 only when a step fails.
  return 0;
}
