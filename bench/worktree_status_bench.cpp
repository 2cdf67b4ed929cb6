// The worktree status service against the git commands it stands for:
//  - a topology snapshot of a repository with 50 linked worktrees versus
//    `git worktree list --porcelain` plus the reads it replaces;
//  - one full measurement of a 50,000-file worktree with 500 changed and 200
//    untracked files versus the same git commands run by hand;
//  - the CPU the service uses over 60 s with 10 subscribed, unchanged
//    repositories (run with --benchmark_filter=Idle; it takes a minute).
// Repositories are generated once under the temporary folder and reused.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/paths.h"
#include "worktree_status/computation.h"
#include "worktree_status/service.h"
#include "worktree_status/service_state.h"
#include "worktree_status/status_git.h"

namespace {

namespace ws = qm::worktree_status;
namespace fs = std::filesystem;

// Exporting, rather than prefixing one command, makes the settings hold for each command of a
// chain joined with &&. The fixed author and committer let commits succeed on a machine with no
// git identity configured.
const char* kGitEnv =
    "export GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=b GIT_AUTHOR_EMAIL=b@example.com GIT_COMMITTER_NAME=b "
    "GIT_COMMITTER_EMAIL=b@example.com; ";

bool sh(const std::string& command) {
  int rc = std::system((std::string(kGitEnv) + command).c_str());
  if (rc != 0) std::fprintf(stderr, "setup failed: %s\n", command.c_str());
  return rc == 0;
}

// Appends by byte count, so the NUL separators of git's -z output survive. The exit status is
// dropped: a command that fails, or a pipe that cannot be opened, simply contributes whatever was
// read, possibly an empty string.
std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The ready marker is touched as the last link of the && chain, so it exists only after each git
// step succeeded. A half-built folder has no marker and is deleted and rebuilt on the next run.
// Returns an empty string when the build fails.
std::string topology_repo() {
  std::string root = qm::temp_dir() + "/qm-wt-bench-50wt";
  std::string main = root + "/main";
  if (fs::exists(root + "/ready")) return main;
  fs::remove_all(root);
  std::string cmd = "git init -q -b main " + main + " && cd " + main + " && echo a > a && git add a && git commit -q -m a";
  for (int i = 0; i < 50; ++i) cmd += " && git worktree add -q -b wt" + std::to_string(i) + " " + root + "/wt" + std::to_string(i);
  if (sh(cmd + " && touch " + root + "/ready")) return main;
  return {};
}

constexpr int kFiles = 50000;
constexpr int kFilesPerFolder = 500;

std::string large_repo() {
  std::string root = qm::temp_dir() + "/qm-wt-bench-50k";
  std::string main = root + "/main";
  if (fs::exists(root + "/ready")) return main;
  fs::remove_all(root);
  fs::create_directories(main);
  for (int i = 0; i < kFiles; ++i) {
    // Integer division spreads the files over 100 folders, d0 to d99. File 1234 gives 1234 / 500 =
    // 2 and lands in d2/f1234.txt; the loop that changes files below must build the same path.
    std::string dir = main + "/d" + std::to_string(i / kFilesPerFolder);
    if (i % kFilesPerFolder == 0) fs::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i) + ".txt") << "line one " << i << "\nline two\nline three\n";
  }
  if (!sh("cd " + main + " && git init -q -b main . && git add -A && git commit -q -m base")) return {};
  // The step is 50000 / 500 = 100, so files 0, 100, up to 49900 are touched, which is 500 files
  // with one added line each. This has to follow the commit, otherwise the lines would be part of
  // the base and the diff would be empty.
  for (int i = 0; i < kFiles; i += kFiles / 500) {
    std::string path = main + "/d" + std::to_string(i / kFilesPerFolder) + "/f" + std::to_string(i) + ".txt";
    std::ofstream(path, std::ios::app) << "changed\n";
  }
  // Written after the commit and never added, so git lists them as untracked. Each has three
  // lines, 600 in total.
  for (int i = 0; i < 200; ++i) std::ofstream(main + "/u" + std::to_string(i) + ".txt") << "u\nv\nw\n";
  sh("touch " + root + "/ready");
  return main;
}

void BM_TopologySnapshot(benchmark::State& state) {
  std::string repo = topology_repo();
  auto service = ws::new_worktree_status_service();
  std::string error;
  auto key = ws::register_worktree_repository(*service, repo, std::nullopt, &error);
  if (!key) {
    state.SkipWithError(error.c_str());
    return;
  }
  // Creating and registering the service stay outside the loop, so the timing covers answering and
  // not setup.
  for (auto _ : state) {
    auto doc = ws::answer_worktree_status(*service, *key, {}, false, std::chrono::milliseconds(0), &error);
    // The expected 51 is the main worktree plus the 50 linked ones. The null test comes first
    // because the document is dereferenced right after it.
    if (!doc || (*doc)["worktrees"].size() != 51) state.SkipWithError("bad snapshot");
  }
}
BENCHMARK(BM_TopologySnapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

// Starts five git processes per iteration, one after another, so process start-up is part of the
// measured cost.
void BM_TopologyByHand(benchmark::State& state) {
  std::string repo = topology_repo();
  std::string g = "git -C " + repo + " ";
  for (auto _ : state) {
    std::string out = capture(g + "worktree list --porcelain");
    out += capture(g + "rev-parse --git-common-dir");
    // The generated repository has no remote, so this command fails each time. Its message is
    // discarded to keep the benchmark output readable, and it adds nothing to the text.
    out += capture(g + "remote get-url origin 2>/dev/null");
    out += capture(g + "for-each-ref '--format=%(objectname) %(refname)' refs/heads refs/remotes");
    out += capture(g + "config -z --get-regexp '^branch\\..*\\.(quillmoret-base-commit|quillmoret-base-name)$'");
    benchmark::DoNotOptimize(out);
  }
}
// Wall time is the useful figure here: the work happens in child processes, which the benchmark
// thread's own CPU time does not include.
BENCHMARK(BM_TopologyByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

// Uses one path as key, repository and worktree, so the job measures the main worktree. The
// metadata read works on the caller's caches and may yield none, which the caller has to test
// before measuring.
ws::MeasurementJob job_for(const std::string& repo, ws::RepositoryCacheMap& caches) {
  ws::MeasurementJob job;
  job.repository_key = repo;
  job.repository_path = repo;
  job.worktree_path = repo;
  job.reason = 0;
  ws::MetadataReadResult read = ws::read_repository_metadata({repo, repo, {}, false}, caches);
  job.metadata = read.metadata;
  return job;
}

void BM_FullMeasurement(benchmark::State& state) {
  std::string repo = large_repo();
  // A map separate from the one inside the loop, so that reading the metadata here cannot warm the
  // caches being measured.
  ws::RepositoryCacheMap setup;
  ws::MeasurementJob job = job_for(repo, setup);
  if (!job.metadata) {
    state.SkipWithError("no metadata");
    return;
  }
  uint64_t additions = 0;
  for (auto _ : state) {
    ws::RepositoryCacheMap caches;  // nothing cached: a full measurement
    ws::MeasurementOutcome outcome = ws::measure_worktree(job, caches);
    additions = outcome.diff.additions;
  }
  state.counters["additions"] = static_cast<double>(additions);
}
BENCHMARK(BM_FullMeasurement)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

void BM_MeasurementByHand(benchmark::State& state) {
  std::string repo = large_repo();
  // Turning optional locks off keeps git from writing a refreshed index as a side effect, so one
  // iteration does not make the next one cheaper.
  std::string g = "cd " + repo + " && GIT_OPTIONAL_LOCKS=0 git ";
  for (auto _ : state) {
    std::string out = capture(g + "rev-parse --git-path index --git-path rebase-merge --git-path MERGE_HEAD");
    out += capture(g + "-c diff.autoRefreshIndex=false diff -M --numstat -z --no-ext-diff --no-textconv "
                       "--diff-algorithm=default HEAD --");
    std::string names = capture(g + "ls-files -z --others --exclude-standard");
    uint64_t lines = 0;
    // Splits the NUL-terminated names. For "u0.txt", NUL, "u1.txt", NUL, the first name ends at 6
    // and the next starts at 7; it ends at 13, and position 14 equals the size and stops the loop.
    // A last name without a NUL runs to the end of the text.
    for (size_t pos = 0; pos < names.size();) {
      size_t end = names.find('\0', pos);
      if (end == std::string::npos) end = names.size();
      lines += ws::count_untracked_lines(repo + "/" + names.substr(pos, end - pos));
      pos = end + 1;
    }
    out += capture(g + "rev-parse --verify --quiet 'HEAD^{commit}'");
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_MeasurementByHand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

double cpu_seconds() {
  rusage self{}, children{};
  getrusage(RUSAGE_SELF, &self);
  // Children count only once they have ended and been waited for, so a git process still running
  // at the second reading is left out.
  getrusage(RUSAGE_CHILDREN, &children);
  auto sec = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return sec(self.ru_utime) + sec(self.ru_stime) + sec(children.ru_utime) + sec(children.ru_stime);
}

void BM_IdleCpuTenSubscribedRepositories(benchmark::State& state) {
  std::string root = qm::temp_dir() + "/qm-wt-bench-idle";
  // Rebuilt on each run, unlike the other two repositories, because ten tiny ones are cheap to
  // make.
  fs::remove_all(root);
  std::vector<std::string> repos;
  for (int i = 0; i < 10; ++i) {
    std::string main = root + "/r" + std::to_string(i);
    sh("git init -q -b main " + main + " && cd " + main + " && echo a > a && git add a && git commit -q -m a" +
       " && git worktree add -q -b side " + main + "-side");
    repos.push_back(main);
  }
  auto service = ws::new_worktree_status_service();
  ws::set_worktree_change_sink(*service, [](const std::string&, const qm::Json&) -> size_t { return 1; });
  for (const auto& repo : repos) {
    std::string error;
    auto key = ws::register_worktree_repository(*service, repo, ws::WorktreeStatusOptions{}, &error);
    ws::store_worktree_subscription(*service, *key, "bench", repo, std::nullopt);
    ws::answer_worktree_status(*service, *key, {}, true, std::chrono::milliseconds(20000), &error);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the first reads and watches settle
  for (auto _ : state) {
    // The usage counters are cumulative since process start, so only the difference over the
    // minute leaves out setup. A rise of 0.012 s is reported as 12 ms.
    double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    state.counters["cpu_ms_per_60s"] = (cpu_seconds() - before) * 1000;
  }
}
// One iteration is fixed because each takes a minute. The reported time is just the sleep; the
// result is in the counter.
BENCHMARK(BM_IdleCpuTenSubscribedRepositories)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
