// Connection costs: the round trip of an inline request against a plain
// Unix-socket echo of the same frames (the floor), pipelined throughput, and
// the resident memory of idle connections. Each server runs in a child
// process of its own so that its memory and threads are measured alone.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "wire/frame.h"
#include "wire/handshake.h"
#include "support/test_client.h"
#include "support/test_listener.h"

namespace {

using Clock = std::chrono::steady_clock;

// Both servers get these same bytes: the echo child sends them back and the connection server
// answers them. The id stays 1 in every frame, so the pipelined runs count answers and do not
// match them to requests.
const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"session/ping","params":{}})";

// The parent's handle on one forked server. The default values are also what start_child returns
// when a pipe cannot be made: stop_child sees pid -1 and does nothing.
struct ServerChild {
  pid_t pid = -1;
  std::string socket_path;
  int stop_fd = -1;  // closing it asks a connection server to end
};

// Returns the listening descriptor, or -1 if bind or listen fails. bind refuses a path that
// already exists, so each call needs a fresh name.
int listen_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0) return -1;
  return fd;
}

// The floor: reads a frame, writes it back, nothing else.
[[noreturn]] void run_echo_server(const std::string& path, int ready_fd) {
  // The socket must listen before the path is written to the pipe. The parent connects as soon as
  // it has the path, and the backlog holds that connection until accept4 takes it.
  const int listen_fd = listen_unix(path);
  (void)!::write(ready_fd, path.data(), path.size());
  ::close(ready_fd);
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // One thread per connection, so a client blocked on one socket does not hold up another.
    // Nothing joins these threads; they end with their connection or with the SIGKILL from
    // stop_child.
    std::thread([fd] {
      for (;;) {
        auto frame = qm::read_frame(fd);
        // read_frame yields a variant. Any alternative other than a payload string, like a failed
        // write, ends the connection.
        auto* payload = std::get_if<std::string>(&frame);
        if (!payload || !qm::write_frame(fd, *payload)) break;
      }
      ::close(fd);
    }).detach();
  }
}

// The listener is a local so that its destructor runs when this function returns. The _exit that
// follows in start_child would not run it.
void run_connection_server(int ready_fd, int stop_fd) {
  qm::test::TestListener listener;
  const std::string& path = listener.socket_path();
  (void)!::write(ready_fd, path.data(), path.size());
  ::close(ready_fd);
  char c;
  // Nothing is ever written to this pipe, so read blocks until it returns 0, when the last copy of
  // the write end is closed. A result of -1, as from an interrupted call, keeps the loop waiting.
  while (::read(stop_fd, &c, 1) != 0) {
  }
}

// Forks a server and returns once it has reported its socket path. A child forked while a
// connection server runs inherits the write end of that server's stop pipe, since O_CLOEXEC acts
// on exec and not on fork. The server would then see no end of file until that child had ended
// too.
ServerChild start_child(bool echo) {
  int ready[2];
  int stop[2];
  if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0) return {};
  static int counter = 0;
  // Built before the fork, so the name carries the parent's pid: with pid 4100 the first call
  // gives /tmp/qm-bench-echo-4100-1. stop_child recognises an echo server by this prefix, so the
  // two must change together.
  const std::string echo_path = "/tmp/qm-bench-echo-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ::close(stop[1]);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null_fd, STDERR_FILENO);  // the server's log lines are not the benchmark's output
    // run_echo_server does not return, so the next line is reached only when echo is false.
    if (echo) run_echo_server(echo_path, ready[1]);
    run_connection_server(ready[1], stop[0]);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(stop[0]);
  char buf[256] = {};
  // Waits for the child to report. If the child dies first, read returns 0 and the path stays
  // empty, which works only because the parent has closed its own copy of ready[1]. One read is
  // enough, as a pipe delivers so short a write whole.
  const ssize_t n = ::read(ready[0], buf, sizeof buf - 1);
  ::close(ready[0]);
  return {pid, n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(), stop[1]};
}

// Closing stop_fd has to come before waitpid: a connection server ends only at that end of file,
// so the other order would wait forever. The echo server never looks at its stop pipe and is
// killed instead. Resetting pid makes a second call do nothing.
void stop_child(ServerChild& child) {
  if (child.pid <= 0) return;
  ::close(child.stop_fd);
  if (child.socket_path.rfind("/tmp/qm-bench-echo-", 0) == 0) {
    ::kill(child.pid, SIGKILL);  // the echo server has nothing to clean up
    ::unlink(child.socket_path.c_str());
  }
  ::waitpid(child.pid, nullptr, 0);
  child.pid = -1;
}

ServerChild g_echo;
ServerChild g_server;

// Returns a connected descriptor that the caller must close, or -1. With handshake set, the
// server's reply is read here, so the next frame read from the descriptor answers the caller's own
// first request.
int connect_unix(const std::string& path, bool handshake) {
  qm::test::TestClient client;
  if (!client.connect(path)) return -1;
  // The duplicate keeps the socket open after the client closes its own descriptor.
  const int fd = ::dup(client.fd());
  client.close();
  if (handshake) {
    qm::write_frame(fd, qm::write_transport_hello("bench-client", std::nullopt));
    qm::read_frame(fd);
  }
  return fd;
}

// Zero means that the benchmark has not run, for instance because a filter left it out. main then
// skips the ratio.
double g_echo_median_us = 0;
double g_server_median_us = 0;
double g_echo_rate = 0;
double g_server_rate = 0;

// The library may call this several times while it looks for an iteration count that fills
// MinTime. Each call connects anew, outside the timed loop, and overwrites *median_us, so the last
// call's median is the one reported.
void round_trip(benchmark::State& state, const ServerChild& child, bool handshake, double* median_us) {
  const int fd = connect_unix(child.socket_path, handshake);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<double> samples;
  // Room for 1,048,576 samples, 8 MiB of doubles, so that up to this count no reallocation falls
  // inside the loop.
  samples.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    qm::write_frame(fd, kRequest);
    auto frame = qm::read_frame(fd);
    benchmark::DoNotOptimize(frame);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  // A partial sort is enough to put the median in its place. An even count takes the upper middle
  // value: of 4 samples, index 2, the third smallest.
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  *median_us = samples[samples.size() / 2];
  state.counters["median_us"] = *median_us;
}

void BM_RoundTripEcho(benchmark::State& state) { round_trip(state, g_echo, false, &g_echo_median_us); }
void BM_RoundTripInlineRequest(benchmark::State& state) { round_trip(state, g_server, true, &g_server_median_us); }

// One thread writes the requests back to back while this one reads answers.
void pipelined(benchmark::State& state, const ServerChild& child, bool handshake, double* rate) {
  constexpr int kBatch = 20000;
  const int fd = connect_unix(child.socket_path, handshake);
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  int64_t total = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // Writing the whole batch before reading could deadlock: once the answers fill the socket
    // buffers the server blocks on its write and stops reading, and then this side blocks too.
    std::thread sender([fd] {
      for (int i = 0; i < kBatch; ++i) qm::write_frame(fd, kRequest);
    });
    for (int i = 0; i < kBatch; ++i) {
      auto frame = qm::read_frame(fd);
      benchmark::DoNotOptimize(frame);
    }
    // Joined before the clock is read and before the next iteration, so two senders never mix
    // their frames on one socket.
    sender.join();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    total += kBatch;
  }
  ::close(fd);
  state.SetItemsProcessed(total);
  *rate = seconds > 0 ? static_cast<double>(total) / seconds : 0;
  state.counters["requests_per_s"] = *rate;
}

void BM_PipelinedEcho(benchmark::State& state) { pipelined(state, g_echo, false, &g_echo_rate); }
void BM_PipelinedInlineRequest(benchmark::State& state) { pipelined(state, g_server, true, &g_server_rate); }

// Real time is needed because much of the work happens in the server process, which this thread's
// CPU time would leave out.
BENCHMARK(BM_RoundTripEcho)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RoundTripInlineRequest)->MinTime(2.0)->UseRealTime();
// Ten iterations of 20000 requests make 200000 per run.
BENCHMARK(BM_PipelinedEcho)->Iterations(10)->UseRealTime();
BENCHMARK(BM_PipelinedInlineRequest)->Iterations(10)->UseRealTime();

// Reads the VmRSS line of /proc/<pid>/status. From "VmRSS:    5120 kB", substr(6) leaves "    5120
// kB", and stol skips the blanks and stops at the unit, giving 5120. Returns -1 if the process or
// the line is absent.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Resident size of a fresh server with no client, then with 100 idle ones.
void measure_idle_connections() {
  constexpr int kClients = 100;
  // A new child, because g_server has already carried the benchmark load and its memory would not
  // show a fresh start.
  ServerChild child = start_child(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long before = resident_kib(child.pid);
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    const int fd = connect_unix(child.socket_path, true);
    // An answer proves the connection's writer and workers are running.
    qm::write_frame(fd, kRequest);
    qm::read_frame(fd);
    fds.push_back(fd);
  }
  // The clients stay connected through this pause and the second reading; their descriptors are
  // closed only after the figures are printed. A growth from 8000 to 10000 KiB would print as 20.0
  // KiB per connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const long after = resident_kib(child.pid);
  std::printf("memory: server RSS %ld KiB with no client, %ld KiB with %d idle clients: %.1f KiB per connection "
              "(target <= 100)\n",
              before, after, kClients, static_cast<double>(after - before) / kClients);
  for (int fd : fds) ::close(fd);
  stop_child(child);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The echo server is forked first so that it holds no copy of g_server's stop pipe. Both forks
  // come before any benchmark thread exists.
  g_echo = start_child(true);
  g_server = start_child(false);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_child(g_echo);
  stop_child(g_server);
  if (g_echo_median_us > 0 && g_server_median_us > 0) {
    std::printf("round trip median: inline request %.1f us, echo %.1f us, ratio %.2f (target <= 3)\n",
                g_server_median_us, g_echo_median_us, g_server_median_us / g_echo_median_us);
  }
  if (g_server_rate > 0) {
    std::printf("pipelined: inline request %.0f req/s, echo %.0f frames/s, ratio %.2f (target >= 50000 req/s)\n",
                g_server_rate, g_echo_rate, g_echo_rate > 0 ? g_server_rate / g_echo_rate : 0.0);
  }
  measure_idle_connections();
  return 0;
}
