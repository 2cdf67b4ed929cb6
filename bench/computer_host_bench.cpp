// computer.command "help" through the daemon (router, host probe, status,
// forward) against one frame on the host socket (the floor). Prints the
// medians and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "support/computer_host_support.h"
#include "support/test_client.h"

using namespace qm;
using namespace qm::test;
using Clock = std::chrono::steady_clock;

namespace {

// Sends the same help command 400 times through the daemon and then 400 times straight to the host
// socket, and compares the medians. One untimed call comes first: it brings up the host whose
// socket the direct calls need, and keeps that start out of the samples. The host is stopped by
// its own call at the end.
double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values, index 200 of 400. The vector
  // must not be empty.
  return v[v.size() / 2];
}

template <typename F>
std::vector<double> sample(int n, F f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  return out;
}

}  // namespace

int main() {
  TestDaemon daemon;
  if (!daemon.ready()) return 1;
  auto client = daemon.client();
  const Json help = Json{{"argv", Json::array({"help"})}};
  client.call("computer.command", help, std::chrono::seconds(30));  // starts the host
  const std::string socket = daemon.home() + "/.quillmoret/computer/computer-host.sock";
  const int n = 400;
  auto through_daemon = sample(n, [&] { client.call("computer.command", help); });
  auto floor = sample(n, [&] { computer_host_call(socket, "computer.command", help); });
  const double d = median_ms(through_daemon), f = median_ms(floor);
  std::printf("computer.command help through the daemon: median %.3f ms\n", d);
  std::printf("one frame on the host socket (floor):     median %.3f ms\n", f);
  std::printf("ratio: %.2fx (target: median under 1 ms, at most 3x)\n", d / f);
  stop_computer_host(socket);
  return 0;
}
