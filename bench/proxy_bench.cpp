// Proxy start-up: from starting `proxy` to the first answered session/ping,
// cold (no daemon yet: the proxy starts one) and warm (a daemon runs).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

// Starts a proxy on `socket`, says hello, sends one session/ping and waits
// for its answer. Gives the elapsed seconds, or a negative value on failure.
double proxy_round_trip(const std::string& home, const std::string& socket) {
  const auto start = Clock::now();
  ChildProcess proxy =
      ChildProcess::spawn({binary_path(), "proxy", "--socket", socket}, test_environment(home), true);
  TestClient client(::fcntl(proxy.stdout_fd(), F_DUPFD_CLOEXEC, 0), ::fcntl(proxy.stdin_fd(), F_DUPFD_CLOEXEC, 0));
  if (!client.hello("bench")) return -1;
  auto response = client.call("session/ping", Json::object(), std::chrono::seconds(20));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  client.close();
  proxy.close_stdin();
  proxy.wait(std::chrono::seconds(10));
  return response ? elapsed : -1;
}

void BM_ProxyColdStart(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  for (auto _ : state) {
    TempDir home("qmb");
    const double seconds = proxy_round_trip(home.path(), home.file("d.sock"));
    if (auto pid = lock_file_pid(home.file("quillmoret-dev-server.lock"))) kill_program_process(*pid);
    if (seconds < 0) {
      state.SkipWithError("no answer through the proxy");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ProxyColdStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ProxyWarmConnect(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  TestDaemon daemon;
  if (!daemon.ready()) {
    state.SkipWithError("daemon did not start");
    return;
  }
  for (auto _ : state) {
    const double seconds = proxy_round_trip(daemon.home(), daemon.socket_path());
    if (seconds < 0) {
      state.SkipWithError("no answer through the proxy");
      break;
    }
    state.SetIterationTime(seconds);
  }
}
BENCHMARK(BM_ProxyWarmConnect)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// The floor under both: starting the program and seeing it end.
void BM_ProgramStartFloor(benchmark::State& state) {
  TempDir home("qmb");
  for (auto _ : state) {
    const auto start = Clock::now();
    ChildProcess child = ChildProcess::spawn({binary_path(), "--version"}, test_environment(home.path()));
    child.wait(std::chrono::seconds(10));
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_ProgramStartFloor)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qm::test

BENCHMARK_MAIN();
