// One listening-port scan of a terminal's tree on a host with about 500
// processes, against `ss -ltnp` listing the same host's listeners, in one run.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "terminal/listening_ports.h"

namespace {

// Children of this process: most only sleep, a few listen on loopback.
class ProcessCrowd {
 public:
  explicit ProcessCrowd(int count) {
    for (int i = 0; i < count; ++i) {
      int fd = -1;
      if (i % 50 == 0) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 1);
      }
      pid_t pid = ::fork();
      if (pid == 0) {
        ::pause();
        ::_exit(0);
      }
      if (fd >= 0) ::close(fd);
      pids_.push_back(pid);
    }
  }
  ~ProcessCrowd() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// A static object, so that the children are killed and reaped at exit.
ProcessCrowd& crowd() {
  static ProcessCrowd c(500);
  return c;
}

void BM_ListeningPortScan(benchmark::State& state) {
  crowd();
  qm::terminal::ListeningPortCache cache;
  size_t ports = 0;
  for (auto _ : state) {
    std::lock_guard<std::mutex> guard(cache.lock);
    auto r = qm::terminal::listening_ports(cache, "bench", {{"terminal", ::getpid()}});
    ports = r.ok() ? r.value().size() : 0;
  }
  state.counters["ports"] = static_cast<double>(ports);
}
BENCHMARK(BM_ListeningPortScan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SsListeners(benchmark::State& state) {
  crowd();
  for (auto _ : state) {
    int rc = std::system("ss -ltnp > /dev/null 2>&1");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_SsListeners)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
