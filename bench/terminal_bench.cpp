// Terminal costs, each against its reference in one run:
// - output throughput of `cat` of a 256 MiB file inside a terminal, received
//   as terminal/output by a client, against the same cat on a bare
//   pseudo-terminal read by a loop here (the floor) and against tmux running
//   it in a detached session;
// - keystroke echo latency: terminal/write of one byte to its terminal/output;
// - resident memory of the daemon per idle terminal, with 50 open.
// The summary at the end prints each side and the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "wire/frame.h"
#include "base/json.h"
#include "base/paths.h"
#include "support/test_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = 256u << 20;
constexpr int kIdleTerminals = 50;
constexpr int kEchoSamples = 400;

std::map<std::string, double> g_figures;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A file of printable lines, so every side moves the same bytes.
const std::string& bench_file() {
  static qm::test::TempDir dir("qmtb");
  static std::string path = [] {
    std::string p = dir.file("out.txt");
    std::string line;
    for (int i = 0; i < 127; ++i) line.push_back(static_cast<char>('!' + (i % 90)));
    line.push_back('\n');
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    block.resize(1u << 20);
    std::ofstream out(p, std::ios::binary);
    for (size_t written = 0; written < kFileBytes; written += block.size()) out.write(block.data(), block.size());
    return p;
  }();
  return path;
}

long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      long kib = 0;
      in >> kib;
      return kib;
    }
    in.ignore(4096, '\n');
  }
  return -1;
}

// CPU seconds a process has used (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The decoded size of a terminal/output frame's data, read without parsing
// the whole frame so that the client is never the bottleneck.
size_t output_bytes_of(const std::string& frame) {
  size_t at = frame.find("\"data\":\"");
  if (at == std::string::npos) return 0;
  at += 8;
  size_t end = frame.find('"', at);
  size_t len = end - at;
  size_t pad = (len >= 1 && frame[end - 1] == '=') + (len >= 2 && frame[end - 2] == '=');
  return len / 4 * 3 - pad;
}

// A daemon client whose frames are read raw once set-up is done.
struct DaemonTerminal {
  qm::test::TestDaemon daemon;
  qm::test::TestClient client;
  std::string id;

  DaemonTerminal() : client(daemon.client("bench")) {
    auto created = client.call("terminal/create", {{"shell", "/bin/dash"}, {"cols", 120}, {"rows", 32}});
    id = created ? created->value("result", qm::Json::object()).value("terminalId", "") : "";
    drain();
  }
  // Reads until the daemon has been quiet for a while, leaving no partial
  // frame in the client's buffer.
  void drain() {
    while (client.read_message(300ms)) {
    }
  }
  void type(const std::string& text) {
    client.send_notification("terminal/write", {{"terminalId", id}, {"data", qm::encode_base64(text)}});
  }
  std::string next_frame() {
    auto frame = qm::read_frame(client.fd());
    auto* payload = std::get_if<std::string>(&frame);
    return payload ? *payload : std::string();
  }
};

void BM_ThroughputDaemon(benchmark::State& state) {
  const std::string& file = bench_file();
  for (auto _ : state) {
    DaemonTerminal t;
    if (t.id.empty()) {
      state.SkipWithError("terminal/create failed");
      return;
    }
    size_t received = 0;
    const double cpu_before = cpu_seconds(t.daemon.process().pid());
    auto start = Clock::now();
    t.type("cat " + file + "; exit\n");
    for (;;) {
      std::string frame = t.next_frame();
      if (frame.empty() || frame.find("\"terminal/exit\"") != std::string::npos) break;
      received += output_bytes_of(frame);
    }
    double secs = seconds_since(start);
    state.SetIterationTime(secs);
    state.counters["received_MiB"] = received / 1048576.0;
    state.counters["daemon_cpu_s"] = cpu_seconds(t.daemon.process().pid()) - cpu_before;
    g_figures["throughput.daemon"] = kFileBytes / 1048576.0 / secs;
  }
  state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
}

void BM_ThroughputBarePty(benchmark::State& state) {
  const std::string& file = bench_file();
  for (auto _ : state) {
    int master = -1, slave = -1;
    struct winsize ws {};
    ws.ws_col = 120;
    ws.ws_row = 32;
    if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) {
      state.SkipWithError("openpty failed");
      return;
    }
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::ioctl(0, TIOCSCTTY, 0);
      ::close(master);
      ::execl("/bin/cat", "cat", file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(slave);
    std::vector<char> buf(65536);
    size_t received = 0;
    for (;;) {
      ssize_t n = ::read(master, buf.data(), buf.size());
      if (n > 0) {
        received += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    double secs = seconds_since(start);
    ::close(master);
    ::waitpid(pid, nullptr, 0);
    state.SetIterationTime(secs);
    state.counters["received_MiB"] = received / 1048576.0;
    g_figures["throughput.bare_pty"] = kFileBytes / 1048576.0 / secs;
  }
  state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
}

int run_and_wait(const std::vector<std::string>& argv) {
  auto child = qm::test::ChildProcess::spawn(argv, qm::test::test_environment(qm::home_dir().value_or("/tmp")));
  return child.wait(600s).value_or(-1);
}

void BM_ThroughputTmux(benchmark::State& state) {
  const std::string& file = bench_file();
  const std::string socket = "qmbench" + std::to_string(::getpid());
  for (auto _ : state) {
    auto start = Clock::now();
    int created = run_and_wait({"/usr/bin/tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x", "120",
                                "-y", "32", "cat " + file + "; tmux -L " + socket + " wait-for -S qmdone"});
    int waited = run_and_wait({"/usr/bin/tmux", "-L", socket, "wait-for", "qmdone"});
    double secs = seconds_since(start);
    run_and_wait({"/usr/bin/tmux", "-L", socket, "kill-server"});
    if (created != 0 || waited != 0) {
      state.SkipWithError("tmux did not run");
      return;
    }
    state.SetIterationTime(secs);
    g_figures["throughput.tmux"] = kFileBytes / 1048576.0 / secs;
  }
  state.SetBytesProcessed(static_cast<int64_t>(kFileBytes) * state.iterations());
}

void BM_EchoLatency(benchmark::State& state) {
  DaemonTerminal t;
  if (t.id.empty()) {
    state.SkipWithError("terminal/create failed");
    return;
  }
  // cat in canonical mode: the line discipline echoes each byte at once.
  t.type("cat\n");
  t.drain();
  std::vector<double> samples;
  for (auto _ : state) {
    samples.clear();
    for (int i = 0; i < kEchoSamples; ++i) {
      auto start = Clock::now();
      t.type("a");
      for (;;) {
        std::string frame = t.next_frame();
        if (frame.empty()) {
          state.SkipWithError("connection closed");
          return;
        }
        if (output_bytes_of(frame) > 0) break;
      }
      samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      if (i % 50 == 49) {
        t.type("\n");  // keep the line short; its echo and cat's copy are drained
        t.drain();
      }
    }
    double total = 0;
    for (double s : samples) total += s;
    state.SetIterationTime(total / 1e6);
  }
  std::sort(samples.begin(), samples.end());
  double median = samples[samples.size() / 2];
  double p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  state.counters["median_us"] = median;
  state.counters["p99_us"] = p99;
  g_figures["echo.median_us"] = median;
  g_figures["echo.p99_us"] = p99;
}

void BM_IdleTerminalMemory(benchmark::State& state) {
  for (auto _ : state) {
    qm::test::TestDaemon daemon;
    auto client = daemon.client("bench");
    // One terminal first, so that one-time costs (thread arenas, code pages)
    // are not charged to the fifty.
    auto first = client.call("terminal/create", {{"shell", "/bin/dash"}});
    std::this_thread::sleep_for(500ms);
    const long before = rss_kib(daemon.process().pid());
    std::vector<std::string> ids;
    for (int i = 0; i < kIdleTerminals; ++i) {
      auto r = client.call("terminal/create", {{"shell", "/bin/dash"}});
      if (r) ids.push_back(r->value("result", qm::Json::object()).value("terminalId", ""));
    }
    std::this_thread::sleep_for(1s);
    const long after = rss_kib(daemon.process().pid());
    size_t retained = 0;
    for (const auto& id : ids) {
      auto b = client.call("terminal/getBuffer", {{"terminalId", id}});
      if (b) retained += qm::decode_base64(b->value("result", qm::Json::object()).value("data", ""))->size();
    }
    double per_terminal = (after - before - retained / 1024.0) / kIdleTerminals;
    state.counters["terminals"] = static_cast<double>(ids.size());
    state.counters["rss_KiB_per_terminal"] = per_terminal;
    g_figures["memory.per_terminal_KiB"] = per_terminal;
    g_figures["memory.daemon_before_KiB"] = before;
    g_figures["memory.daemon_after_KiB"] = after;
    state.SetIterationTime(1);
  }
}

BENCHMARK(BM_ThroughputBarePty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputDaemon)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThroughputTmux)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTerminalMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_summary() {
  auto f = [](const char* key) { return g_figures.count(key) ? g_figures[key] : 0.0; };
  std::printf("\nterminal output throughput (cat of %zu MiB):\n", kFileBytes >> 20);
  std::printf("  bare pseudo-terminal  %8.1f MiB/s\n", f("throughput.bare_pty"));
  std::printf("  daemon terminal       %8.1f MiB/s  (%.0f%% of bare; target >= 50%%)\n", f("throughput.daemon"),
              f("throughput.bare_pty") > 0 ? 100 * f("throughput.daemon") / f("throughput.bare_pty") : 0);
  std::printf("  tmux                  %8.1f MiB/s  (daemon / tmux = %.2f; target > 1)\n", f("throughput.tmux"),
              f("throughput.tmux") > 0 ? f("throughput.daemon") / f("throughput.tmux") : 0);
  std::printf("keystroke echo latency: median %.0f us, p99 %.0f us (target: median < 1000 us)\n",
              f("echo.median_us"), f("echo.p99_us"));
  std::printf("daemon RSS per idle terminal (50 open): %.0f KiB beyond its output (target <= 256 KiB)\n",
              f("memory.per_terminal_KiB"));
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
