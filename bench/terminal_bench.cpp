// Terminal costs, each against its reference in the same run:
// - output throughput of `cat` of two 64 MiB files (3 MiB lines and 128-byte
//   lines) inside a daemon terminal, received and decoded as terminal/output
//   by a client, against the same cat on a bare pseudo-terminal read by a
//   loop here (the floor) and against tmux running it in a detached session;
//   the three sides take turns, round after round and each going first in
//   turn, so that a change in the machine's load falls on all of them;
// - keystroke echo latency: terminal/write of one byte to its terminal/output,
//   against tmux's send-keys to its %output in control mode;
// - resident memory of the daemon per idle terminal, with 50 open.
// The summary at the end prints each side and the ratios.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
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

#include "../bench/program_timing.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "support/test_client.h"
#include "wire/frame.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr size_t kFileBytes = 64u << 20;
// Odd, for a median; enough that one unlucky round on a shared machine moves
// none of them.
constexpr int kThroughputRounds = 7;
constexpr int kIdleTerminals = 50;
constexpr int kEchoSamples = 400;

std::map<std::string, std::vector<double>> g_figures;

double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct BenchFile {
  const char* name;
  size_t line_bytes;
};
constexpr BenchFile kFiles[] = {{"3MiB-lines", 3u << 20}, {"128B-lines", 128}};

// A file of printable lines of the given length, so every side moves the
// same bytes.
const std::string& bench_file(size_t line_bytes) {
  static qm::test::TempDir dir("qmtb");
  static std::map<size_t, std::string> paths;
  auto found = paths.find(line_bytes);
  if (found != paths.end()) return found->second;
  std::string p = dir.file("lines" + std::to_string(line_bytes) + ".txt");
  std::ofstream out(p, std::ios::binary);
  std::string piece(1u << 20, '\n');
  size_t column = 0;
  for (size_t written = 0; written < kFileBytes; written += piece.size()) {
    for (char& c : piece) {
      c = ++column == line_bytes ? '\n' : static_cast<char>('!' + (column % 90));
      if (c == '\n') column = 0;
    }
    out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
  }
  return paths.emplace(line_bytes, p).first->second;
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
// The data of a terminal/output frame, decoded: the client does the work an
// app does with every chunk. Gives the number of bytes.
size_t decoded_output_bytes(const std::string& frame) {
  size_t at = frame.find("\"data\":\"");
  if (at == std::string::npos) return 0;
  at += 8;
  size_t end = frame.find('"', at);
  if (end == std::string::npos) return 0;
  auto bytes = qm::decode_base64(std::string_view(frame).substr(at, end - at));
  return bytes ? bytes->size() : 0;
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

// MiB/s, or a negative value when the side could not run.
double daemon_throughput(const std::string& file, double* daemon_cpu) {
  DaemonTerminal t;
  if (t.id.empty()) return -1;
  size_t received = 0;
  const double cpu_before = qm::bench::process_cpu_seconds(t.daemon.process().pid());
  auto start = Clock::now();
  t.type("cat " + file + "; exit\n");
  for (;;) {
    std::string frame = t.next_frame();
    if (frame.empty() || frame.find("\"terminal/exit\"") != std::string::npos) break;
    received += decoded_output_bytes(frame);
  }
  double secs = seconds_since(start);
  *daemon_cpu = qm::bench::process_cpu_seconds(t.daemon.process().pid()) - cpu_before;
  return received >= kFileBytes ? kFileBytes / 1048576.0 / secs : -1;
}

double bare_pty_throughput(const std::string& file) {
  int master = -1, slave = -1;
  struct winsize ws {};
  ws.ws_col = 120;
  ws.ws_row = 32;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return -1;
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
  return received >= kFileBytes ? kFileBytes / 1048576.0 / secs : -1;
}

int run_and_wait(const std::vector<std::string>& argv) {
  auto child = qm::test::ChildProcess::spawn(argv, qm::test::test_environment(qm::home_dir().value_or("/tmp")));
  return child.wait(600s).value_or(-1);
}

std::string tmux_socket_name() { return "qmbench" + std::to_string(::getpid()); }

double tmux_throughput(const std::string& file) {
  const std::string socket = tmux_socket_name();
  auto start = Clock::now();
  int created = run_and_wait({"/usr/bin/tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d", "-x", "120",
                              "-y", "32", "cat " + file + "; tmux -L " + socket + " wait-for -S qmdone"});
  int waited = run_and_wait({"/usr/bin/tmux", "-L", socket, "wait-for", "qmdone"});
  double secs = seconds_since(start);
  run_and_wait({"/usr/bin/tmux", "-L", socket, "kill-server"});
  if (created != 0 || waited != 0) return -1;
  return kFileBytes / 1048576.0 / secs;
}

void BM_Throughput(benchmark::State& state) {
  const BenchFile& spec = kFiles[state.range(0)];
  const std::string& file = bench_file(spec.line_bytes);
  const std::string key = std::string("throughput.") + spec.name;
  state.SetLabel(spec.name);
  for (auto _ : state) {
    auto start = Clock::now();
    for (int round = 0; round < kThroughputRounds; ++round) {
      double cpu = 0;
      double bare = 0, daemon = 0, tmux = 0;
      // Each side goes first in turn, so none always follows the same one.
      for (int turn = 0; turn < 3; ++turn) {
        switch ((round + turn) % 3) {
          case 0:
            bare = bare_pty_throughput(file);
            break;
          case 1:
            daemon = daemon_throughput(file, &cpu);
            break;
          default:
            tmux = tmux_throughput(file);
        }
      }
      if (bare < 0 || daemon < 0 || tmux < 0) {
        state.SkipWithError("a side did not run to the end");
        return;
      }
      g_figures[key + ".bare"].push_back(bare);
      g_figures[key + ".daemon"].push_back(daemon);
      g_figures[key + ".tmux"].push_back(tmux);
      g_figures[key + ".daemon_cpu_s"].push_back(cpu);
      g_figures[key + ".of_bare"].push_back(daemon / bare);
      g_figures[key + ".of_tmux"].push_back(daemon / tmux);
    }
    state.SetIterationTime(seconds_since(start));
  }
  state.counters["bare_MiBps"] = median_of(g_figures[key + ".bare"]);
  state.counters["daemon_MiBps"] = median_of(g_figures[key + ".daemon"]);
  state.counters["tmux_MiBps"] = median_of(g_figures[key + ".tmux"]);
}

struct EchoFigures {
  double median = 0;
  double p99 = 0;
};

EchoFigures summarise(std::vector<double> samples) {
  EchoFigures f;
  if (samples.empty()) return f;
  std::sort(samples.begin(), samples.end());
  f.median = samples[samples.size() / 2];
  f.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  return f;
}

std::optional<EchoFigures> daemon_echo() {
  DaemonTerminal t;
  if (t.id.empty()) return std::nullopt;
  // cat in canonical mode: the line discipline echoes each byte at once.
  t.type("cat\n");
  t.drain();
  std::vector<double> samples;
  for (int i = 0; i < kEchoSamples; ++i) {
    auto start = Clock::now();
    t.type("a");
    for (;;) {
      std::string frame = t.next_frame();
      if (frame.empty()) return std::nullopt;
      if (decoded_output_bytes(frame) > 0) break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (i % 50 == 49) {
      t.type("\n");  // keep the line short; its echo and cat's copy are drained
      t.drain();
    }
  }
  return summarise(std::move(samples));
}

// tmux in control mode: commands go to its standard input, pane output comes
// back as "%output %<pane> <text>" lines on its standard output.
class TmuxControl {
 public:
  TmuxControl()
      : socket_(tmux_socket_name() + "c"),
        child_(qm::test::ChildProcess::spawn({"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null", "-C",
                                              "new-session", "-x", "120", "-y", "32", "cat"},
                                             qm::test::test_environment(qm::home_dir().value_or("/tmp")), true)) {}
  ~TmuxControl() {
    child_.close_stdin();
    run_and_wait({"/usr/bin/tmux", "-L", socket_, "kill-server"});
    child_.wait(10s);
  }
  bool send(const std::string& command) {
    const std::string line = command + "\n";
    return ::write(child_.stdin_fd(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  // The next line, or nullopt when nothing came within the timeout.
  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      size_t eol = buffer_.find('\n');
      if (eol != std::string::npos) {
        std::string line = buffer_.substr(0, eol);
        buffer_.erase(0, eol + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads until tmux has been quiet for a while.
  void drain() {
    while (next_line(300ms)) {
    }
  }

 private:
  std::string socket_;
  qm::test::ChildProcess child_;
  std::string buffer_;
};

std::optional<EchoFigures> tmux_echo() {
  TmuxControl tmux;
  tmux.drain();
  std::vector<double> samples;
  for (int i = 0; i < kEchoSamples; ++i) {
    auto start = Clock::now();
    if (!tmux.send("send-keys -l a")) return std::nullopt;
    for (;;) {
      auto line = tmux.next_line(10s);
      if (!line) return std::nullopt;
      if (line->starts_with("%output ") && line->find('a') != std::string::npos) break;
    }
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (i % 50 == 49) {
      tmux.send("send-keys Enter");
      tmux.drain();
    }
  }
  return summarise(std::move(samples));
}

void BM_EchoLatency(benchmark::State& state) {
  for (auto _ : state) {
    auto start = Clock::now();
    auto daemon = daemon_echo();
    auto tmux = tmux_echo();
    if (!daemon || !tmux) {
      state.SkipWithError("no echo");
      return;
    }
    g_figures["echo.daemon.median_us"] = {daemon->median};
    g_figures["echo.daemon.p99_us"] = {daemon->p99};
    g_figures["echo.tmux.median_us"] = {tmux->median};
    g_figures["echo.tmux.p99_us"] = {tmux->p99};
    state.counters["daemon_median_us"] = daemon->median;
    state.counters["tmux_median_us"] = tmux->median;
    state.SetIterationTime(seconds_since(start));
  }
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
    g_figures["memory.per_terminal_KiB"] = {per_terminal};
    state.SetIterationTime(1);
  }
}

BENCHMARK(BM_Throughput)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EchoLatency)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleTerminalMemory)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void print_summary() {
  auto f = [](const std::string& key) { return median_of(g_figures[key]); };
  for (const BenchFile& spec : kFiles) {
    const std::string key = std::string("throughput.") + spec.name;
    if (g_figures[key + ".daemon"].empty()) continue;
    std::printf("\nterminal output throughput, cat of %zu MiB with %s (median of %d rounds):\n", kFileBytes >> 20,
                spec.name, kThroughputRounds);
    // The rounds' spread, to tell the machine's noise from a difference.
    auto spread = [&](const std::string& side) {
      const auto& v = g_figures[key + "." + side];
      char text[64];
      std::snprintf(text, sizeof text, "rounds %.0f-%.0f", *std::min_element(v.begin(), v.end()),
                    *std::max_element(v.begin(), v.end()));
      return std::string(text);
    };
    std::printf("  bare pseudo-terminal  %8.1f MiB/s  (%s)\n", f(key + ".bare"), spread("bare").c_str());
    // The ratios are the medians of each round's, with their range.
    const auto& of_bare = g_figures[key + ".of_bare"];
    const auto& of_tmux = g_figures[key + ".of_tmux"];
    std::printf("  daemon terminal       %8.1f MiB/s  (%s; %.0f%% of bare, rounds %.0f-%.0f%%; target >= 80%%; "
                "daemon CPU %.2f s)\n",
                f(key + ".daemon"), spread("daemon").c_str(), 100 * f(key + ".of_bare"),
                100 * *std::min_element(of_bare.begin(), of_bare.end()),
                100 * *std::max_element(of_bare.begin(), of_bare.end()), f(key + ".daemon_cpu_s"));
    std::printf("  tmux                  %8.1f MiB/s  (%s; daemon / tmux = %.2f, rounds %.2f-%.2f; target >= 2.5)\n",
                f(key + ".tmux"), spread("tmux").c_str(), f(key + ".of_tmux"),
                *std::min_element(of_tmux.begin(), of_tmux.end()), *std::max_element(of_tmux.begin(), of_tmux.end()));
    // Each round's sides side by side: a slow round of one side alone is the
    // machine's doing when its neighbours in the same round were slow too.
    const auto& bare = g_figures[key + ".bare"];
    const auto& daemon = g_figures[key + ".daemon"];
    const auto& tmux = g_figures[key + ".tmux"];
    const auto& cpu = g_figures[key + ".daemon_cpu_s"];
    for (size_t i = 0; i < daemon.size(); ++i) {
      std::printf("    round %zu: bare %.0f, daemon %.0f (CPU %.2f s), tmux %.0f MiB/s; "
                  "daemon %.0f%% of bare, %.2f x tmux\n",
                  i + 1, bare[i], daemon[i], cpu[i], tmux[i], 100 * daemon[i] / bare[i], daemon[i] / tmux[i]);
    }
  }
  if (!g_figures["echo.daemon.median_us"].empty()) {
    std::printf("\nkeystroke echo latency: daemon median %.0f us (p99 %.0f us), tmux control mode median %.0f us "
                "(p99 %.0f us); target: daemon median <= tmux\n",
                f("echo.daemon.median_us"), f("echo.daemon.p99_us"), f("echo.tmux.median_us"),
                f("echo.tmux.p99_us"));
  }
  if (!g_figures["memory.per_terminal_KiB"].empty()) {
    std::printf("daemon RSS per idle terminal (50 open): %.0f KiB beyond its output\n",
                f("memory.per_terminal_KiB"));
  }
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
