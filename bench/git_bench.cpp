// git/status and git/diff through a running daemon against the plain git
// commands they run, on a repository of 100,000 files with 1,000 changed.
// The repository is generated once into the temporary folder and reused by
// later runs (delete it to start over).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "git/git_command.h"
#include "base/json.h"
#include "base/paths.h"
#include "support/test_client.h"

extern char** environ;

namespace {

constexpr int kFiles = 100000;
constexpr int kFilesPerFolder = 500;
// 100000 / 1000 = 100, the step between changed files. With 500 files per folder, each folder gets
// five changes.
constexpr int kChangeEvery = kFiles / 1000;

std::string bench_repo() { return qm::temp_dir() + "/qm-git-bench-100k"; }

bool run_setup_git(const std::string& repo, const std::vector<std::string>& args) {
  qm::GitOutcome outcome = qm::run_git(repo, args);
  if (!outcome.ok) std::fprintf(stderr, "git %s failed: %s\n", args[0].c_str(), outcome.error.c_str());
  return outcome.ok;
}

// 100,000 small files in 200 folders, committed; then every 100th file gets a
// changed line, so the worktree holds 1,000 modifications.
bool ensure_repository(const std::string& repo) {
  // The marker lives inside .git, so git never lists it as an untracked file and it does not alter
  // the measured status output.
  const std::string marker = repo + "/.git/qm-bench-ready";
  struct stat st {};
  if (stat(marker.c_str(), &st) == 0) return true;
  // No marker means there is no repository or an earlier generation stopped halfway, so whatever
  // is there is dropped and built anew.
  std::filesystem::remove_all(repo);
  std::filesystem::create_directories(repo);
  setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  setenv("GIT_AUTHOR_NAME", "Bench", 1);
  setenv("GIT_AUTHOR_EMAIL", "bench@example.invalid", 1);
  setenv("GIT_COMMITTER_NAME", "Bench", 1);
  setenv("GIT_COMMITTER_EMAIL", "bench@example.invalid", 1);
  if (!run_setup_git(repo, {"init", "-q", "-b", "main"})) return false;
  auto file_path = [&](int i) {
    // File 1234 becomes d2/f1234.txt, since 1234 / 500 is 2. The same function names the files in
    // both passes, so the second pass overwrites committed files.
    return repo + "/d" + std::to_string(i / kFilesPerFolder) + "/f" + std::to_string(i) + ".txt";
  };
  for (int i = 0; i < kFiles; ++i) {
    // Files are made in rising order, so the first one of a folder (0, 500, 1000 and so on)
    // creates it before any other needs it.
    if (i % kFilesPerFolder == 0) std::filesystem::create_directories(repo + "/d" + std::to_string(i / kFilesPerFolder));
    std::ofstream(file_path(i)) << "file " << i << "\nsecond line\nthird line\n";
  }
  if (!run_setup_git(repo, {"add", "-A"}) || !run_setup_git(repo, {"commit", "-q", "-m", "generated"})) return false;
  // Visits 0, 100, 200 up to 99900. The new second line is one byte longer than the old one, so
  // the file size alone already tells git that the file changed.
  for (int i = 0; i < kFiles; i += kChangeEvery) {
    std::ofstream(file_path(i)) << "file " << i << "\nchanged line\nthird line\n";
  }
  // Written last, after every step has succeeded: later runs take its presence as proof that the
  // whole repository is complete.
  std::ofstream(marker) << "ok\n";
  return true;
}

// The plain command: git started directly, its output read whole.
void run_plain_git(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  // posix_spawn wants arrays of mutable char pointers ending in null. The strings are copied into
  // local stores that must not grow once their data pointers are taken, or the pointers would
  // dangle.
  std::vector<std::string> argv_store = {qm::git_executable()};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = env;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  // Both pipe ends close on exec in the child. The duplicate made on descriptor 1 does not inherit
  // that flag, so git keeps just its standard output.
  if (pipe2(out, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv_store[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string sink;
  char buffer[256 * 1024];
  // Reading ends at end of file, which arrives only because the parent closed its own write end
  // above. The pipe is drained before waitpid, since git would block on a full pipe and never exit
  // if the order were reversed.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) sink.append(buffer, static_cast<size_t>(n));
  ::close(out[0]);
  // The pid is valid only when the spawn succeeded; after a failed one there is no child to reap.
  if (rc == 0) waitpid(pid, nullptr, 0);
  benchmark::DoNotOptimize(sink);
}

// Members initialise in the order they are declared, and this order matters: the client and the
// plain environment are both made from the daemon, so it must come before them.
struct Fixture {
  std::string repo = bench_repo();
  bool ready = ensure_repository(repo);
  qm::test::TestDaemon daemon;
  qm::test::TestClient client = daemon.client("git-bench");
  std::vector<std::string> plain_env = qm::test::test_environment(daemon.home());
};

Fixture& fixture() {
  // Built on the first call and shared by both benchmarks, so generating the repository and
  // starting the daemon happen once, outside the timed spans.
  static Fixture* f = new Fixture();
  return *f;
}

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration runs the plain command and then the same request through the
// daemon, so both see the same load on the machine. The iteration time is the
// daemon's; the counters give both means and the daemon's overhead.
void compare(benchmark::State& state, const char* method, const std::vector<std::string>& git_args) {
  Fixture& f = fixture();
  if (!f.ready || !f.daemon.ready()) {
    state.SkipWithError("repository or daemon not ready");
    return;
  }
  // The plain command selects the repository with -C, while the daemon gets the same path in the
  // request's parameters.
  std::vector<std::string> full = {"-C", f.repo};
  full.insert(full.end(), git_args.begin(), git_args.end());
  double plain_total = 0, daemon_total = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    run_plain_git(full, f.plain_env);
    plain_total += seconds_since(start);

    start = Clock::now();
    auto response = f.client.call(method, qm::Json{{"repo", f.repo}}, std::chrono::seconds(120));
    // Taken before the reply is checked and dumped, so neither adds to the daemon's time.
    double daemon_seconds = seconds_since(start);
    // A reply without a result, such as an error reply, ends the benchmark as well: timing a
    // failed call would make the daemon look fast.
    if (!response || !response->contains("result")) {
      state.SkipWithError("call failed");
      return;
    }
    daemon_total += daemon_seconds;
    state.SetIterationTime(daemon_seconds);
    // Overwritten on each pass, so the counter shows the size of the last response, dumped back to
    // JSON.
    bytes = qm::dump_json(*response).size();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = plain_total / n * 1e3;
  state.counters["daemon_ms"] = daemon_total / n * 1e3;
  state.counters["overhead_ms"] = (daemon_total - plain_total) / n * 1e3;
  // With a plain total of 2.0 s and a daemon total of 2.2 s this gives 10; a negative value means
  // the daemon was faster.
  state.counters["overhead_pct"] = (daemon_total / plain_total - 1) * 100;
  state.counters["response_bytes"] = static_cast<double>(bytes);
}

void BM_GitStatus(benchmark::State& state) { compare(state, "git/status", {"status", "--porcelain=v1", "-b", "-z"}); }
void BM_GitDiff(benchmark::State& state) {
  compare(state, "git/diff", {"diff", "--no-ext-diff", "--no-textconv", "--diff-algorithm=default", "-M"});
}

// With manual time the library would otherwise choose the iteration count from the daemon's time
// alone, though each pass also runs the plain command. Fixing it at 40 bounds the run.
BENCHMARK(BM_GitStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(BM_GitDiff)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);

}  // namespace

BENCHMARK_MAIN();
