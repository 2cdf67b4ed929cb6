// Watching a tree of 100,000 files in 5,000 folders: how long until the
// watch is ready, and how long from a write to its fs/changed batch, beside
// `inotifywait -m -r` on the same tree in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "support/test_client.h"
#include "watcher/file_watcher.h"
#include "watcher/platform_watcher.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 50;
constexpr int kSubFolders = 99;      // 50 + 50 * 99 = 5,000 folders
constexpr int kFilesPerFolder = 20;  // 100,000 files

// Gives the path of the shared tree. The first call builds it and later calls reuse it, so callers
// ask for it before they start their clock.
const std::string& tree() {
  // Removed at exit with the program's static objects.
  static std::unique_ptr<qm::test::TempDir> dir = [] {
    auto d = std::make_unique<qm::test::TempDir>("qmwbench");
    // Makes one folder with its empty files. mkdir creates a single level, so a parent has to be
    // filled before its subfolders.
    auto fill = [](const std::string& folder) {
      ::mkdir(folder.c_str(), 0755);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        int fd = ::open((folder + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ::close(fd);
      }
    };
    // Each top folder brings itself and 99 subfolders, 100 in all; 50 of them make 5,000 folders,
    // and 20 files in each make 100,000.
    for (int t = 0; t < kTopFolders; ++t) {
      const std::string top = d->file("t" + std::to_string(t));
      fill(top);
      for (int s = 0; s < kSubFolders; ++s) fill(top + "/s" + std::to_string(s));
    }
    return d;
  }();
  return dir->path();
}

// Has to name a file the tree really holds: t25 is within t0-t49, s50 within s0-s98 and f10 within
// f0-f19. Keep it in range when the constants change.
std::string probe_file() { return tree() + "/t25/s50/f10"; }

void append(const std::string& path) {
  // Without O_CREAT, so the write is a change to an existing file and never a creation.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  (void)!::write(fd, "x", 1);
  ::close(fd);
}

// inotifywait as a child with its standard output and error on pipes.
struct Inotifywait {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  std::string out_buf;

  explicit Inotifywait(const std::string& path) {
    int o[2], e[2];
    // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes at 1 and
    // 2 do not carry the flag and stay open there.
    if (::pipe2(o, O_CLOEXEC) != 0 || ::pipe2(e, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    posix_spawn_file_actions_adddup2(&fa, e[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    // The child starts with default handlers and nothing blocked, whatever this process has set.
    // With an inherited block on SIGTERM the destructor would wait forever.
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    // The same events the daemon's watcher asks for.
    const char* argv[] = {"inotifywait", "-m", "-r", "-e", "create,delete,modify,attrib,move,delete_self,move_self",
                          path.c_str(), nullptr};
    ::posix_spawnp(&pid, "inotifywait", &fa, &attr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(o[1]);
    ::close(e[1]);
    // Only the read ends are kept. With the write ends closed here, a read sees end of file once
    // the child is gone.
    out = o[0];
    err = e[0];
  }
  ~Inotifywait() {
    // The guard matters: kill with a pid of -1 would signal every process this user may signal.
    // With -m the child does not stop by itself, so it is ended and then reaped.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
  }

  // Reads `fd` until `needle` appears in what was read (kept in `buf`).
  static bool read_until(int fd, std::string& buf, const std::string& needle) {
    char chunk[4096];
    for (;;) {
      // The whole buffer is searched again after each read, so a needle split between two reads is
      // still found.
      auto pos = buf.find(needle);
      if (pos != std::string::npos) {
        // Drops everything up to and including the match; what follows it stays for the next call.
        buf.erase(0, pos + needle.size());
        return true;
      }
      struct pollfd p{fd, POLLIN, 0};
      // The 30 s apply to each wait for data, not to the whole call. A timeout, an error and end
      // of file all give false.
      if (::poll(&p, 1, 30000) <= 0) return false;
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }
  bool wait_ready() {
    // A local buffer is enough, as the message is awaited once per child and later error output is
    // not needed.
    std::string buf;
    return read_until(err, buf, "Watches established.");
  }
  // Uses the member buffer, because one read may bring bytes that belong to a later line.
  bool wait_line_with(const std::string& name) { return read_until(out, out_buf, name); }
};

// The fs/changed sink of the benchmark: remembers when each path arrived.
struct Arrivals {
  // Guards `wanted` and `seen`, which the benchmark sets and reads while the watcher's sink
  // updates them.
  std::mutex lock;
  std::condition_variable changed;
  std::string wanted;
  bool seen = false;

  size_t operator()(const std::string&, const qm::Json& params) {
    std::lock_guard<std::mutex> g(lock);
    // Only the wanted path counts; a batch without it leaves `seen` as it was, and the waiter goes
    // back to sleep.
    for (const auto& e : params["events"]) {
      if (e["path"] == wanted) seen = true;
    }
    changed.notify_all();
    return 1;
  }
  void expect(const std::string& path) {
    std::lock_guard<std::mutex> g(lock);
    wanted = path;
    seen = false;
  }
  bool wait() {
    std::unique_lock<std::mutex> g(lock);
    // The predicate is checked before sleeping, so a batch that came before this call is not
    // missed. Gives false after 10 s without the path.
    return changed.wait_for(g, std::chrono::seconds(10), [&] { return seen; });
  }
};

void BM_ReadyPlatformWatcher(benchmark::State& state) {
  const std::string& root = tree();
  for (auto _ : state) {
    auto start = Clock::now();
    auto w = qm::watcher::PlatformWatcher::create([](const qm::watcher::WatcherMessage&) {});
    w->watch(root, true);
    // Taken before `w` is destroyed at the end of the iteration, so tearing down the watches is
    // not timed.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["watches"] = static_cast<double>(w->watch_descriptor_count());
  }
}

// fs/watch answered, then the request thread installs the watches; the
// watch set has the entry once they are all in place.
void BM_ReadyFileWatcher(benchmark::State& state) {
  const std::string& root = tree();
  for (auto _ : state) {
    auto start = Clock::now();
    auto w = qm::watcher::new_file_watcher();
    qm::watcher::start_watcher(*w, [](const std::string&, const qm::Json&) { return size_t{0}; });
    auto r = w->watch_path(qm::watcher::WatchSpec{root, true}, "bench");
    while (w->watches_snapshot().empty()) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    benchmark::DoNotOptimize(r);
  }
}

void BM_ReadyInotifywait(benchmark::State& state) {
  const std::string& root = tree();
  for (auto _ : state) {
    auto start = Clock::now();
    // Starting the process is part of the measured time, up to its message that the watches are in
    // place.
    Inotifywait iw(root);
    if (!iw.wait_ready()) {
      state.SkipWithError("inotifywait did not become ready");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// A quiet tree: each write comes more than one flush interval after the
// last, so it is delivered at once rather than with the next batch.
void BM_LatencyFileWatcher(benchmark::State& state) {
  // Declared before the watcher, so it is destroyed after it: the sink holds a reference to it.
  Arrivals arrivals;
  auto w = qm::watcher::new_file_watcher();
  qm::watcher::start_watcher(*w, [&](const std::string& c, const qm::Json& p) { return arrivals(c, p); });
  w->watch_path(qm::watcher::WatchSpec{tree(), true}, "bench");
  while (w->watches_snapshot().empty()) std::this_thread::yield();
  const std::string file = probe_file();
  for (auto _ : state) {
    std::this_thread::sleep_for(qm::watcher::kFlushInterval + std::chrono::milliseconds(30));
    // Has to come before the write. Set afterwards, it could clear `seen` when the batch had
    // already arrived, and the wait would run out.
    arrivals.expect(file);
    auto start = Clock::now();
    append(file);
    if (!arrivals.wait()) {
      state.SkipWithError("no fs/changed for the write");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_LatencyInotifywait(benchmark::State& state) {
  Inotifywait iw(tree());
  if (!iw.wait_ready()) {
    state.SkipWithError("inotifywait did not become ready");
    return;
  }
  const std::string file = probe_file();
  for (auto _ : state) {
    // The same pause as for the file watcher, so that both sides meet the same quiet tree.
    std::this_thread::sleep_for(qm::watcher::kFlushInterval + std::chrono::milliseconds(30));
    auto start = Clock::now();
    append(file);
    // The newline ties the match to the end of the line, so a name such as f100 would not pass.
    // The folder is not compared, which is enough because only the probe file is written.
    if (!iw.wait_line_with("MODIFY f10\n")) {
      state.SkipWithError("no line from inotifywait for the write");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// With manual time the figures come from SetIterationTime alone, which leaves out the pauses and
// clean-up. The iteration counts are fixed, so the library does not choose its own.
BENCHMARK(BM_ReadyPlatformWatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadyFileWatcher)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReadyInotifywait)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LatencyFileWatcher)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);
BENCHMARK(BM_LatencyInotifywait)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
