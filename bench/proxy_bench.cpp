// Proxy start-up: from starting `proxy` to the first answered session/ping,
// cold (no daemon yet: the proxy starts one) and warm (a daemon runs), with
// tmux's cold start (`new -d` then `ls` on a fresh server) in the same run as
// the reference. The summary at the end prints the medians and the ratio.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/json.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using Clock = std::chrono::steady_clock;

std::map<std::string, std::vector<double>> g_millis;

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void record(benchmark::State& state, const std::string& key, double seconds) {
  state.SetIterationTime(seconds);
  g_millis[key].push_back(seconds * 1000);
}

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
    record(state, "proxy.cold", seconds);
  }
}
BENCHMARK(BM_ProxyColdStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

int run_tmux(const std::string& home, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/tmux"};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess child = ChildProcess::spawn(argv, test_environment(home));
  return child.wait(std::chrono::seconds(10)).value_or(-1);
}

// The reference: a fresh tmux server started with a detached session, then
// asked for its sessions.
void BM_TmuxColdStart(benchmark::State& state) {
  TempDir home("qmb");
  int round = 0;
  for (auto _ : state) {
    // A fresh socket each time: a server still ending must not be the one
    // that answers.
    const std::string socket = home.file("t" + std::to_string(++round) + ".sock");
    const auto start = Clock::now();
    const int created = run_tmux(home.path(), {"-S", socket, "-f", "/dev/null", "new-session", "-d"});
    const int listed = run_tmux(home.path(), {"-S", socket, "ls"});
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run_tmux(home.path(), {"-S", socket, "kill-server"});
    if (created != 0 || listed != 0) {
      state.SkipWithError("tmux did not start");
      break;
    }
    record(state, "tmux.cold", seconds);
  }
}
BENCHMARK(BM_TmuxColdStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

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
    record(state, "proxy.warm", seconds);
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
    record(state, "program.floor", std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_ProgramStartFloor)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void print_summary() {
  auto m = [](const char* key) { return median_of(g_millis[key]); };
  std::printf("\nstart-up medians: proxy cold %.1f ms, tmux new -d + ls %.1f ms (proxy / tmux = %.2f; target <= 1)\n",
              m("proxy.cold"), m("tmux.cold"), m("tmux.cold") > 0 ? m("proxy.cold") / m("tmux.cold") : 0);
  std::printf("                  proxy warm %.1f ms, program start floor %.1f ms\n", m("proxy.warm"),
              m("program.floor"));
}

}  // namespace
}  // namespace qm::test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  qm::test::print_summary();
  return 0;
}
