/*
 * Measures how many lines a worktree adds and deletes against its base and feeds the outcome into
 * the service state. A job is a snapshot taken under the state lock; git then runs on that
 * snapshot and the caches without the lock. Applying takes the lock again and looks the worktree
 * up afresh, since it may have gone meanwhile. A taken job has to be applied, because taking sets
 * the in-flight flag and applying clears it. Busy and failed outcomes put the mark back in the
 * queue with a growing delay.
 */
#include "worktree_status/computation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "base/paths.h"
#include "worktree_status/comparison.h"
#include "git/git_command.h"
#include "worktree_status/status_git.h"

namespace qm::worktree_status {

namespace {

constexpr uint64_t kMaxUntrackedBytes = 1048576;
constexpr auto kBusyRetry = std::chrono::seconds(2);
constexpr auto kBusyRetryCeiling = std::chrono::seconds(16);

// lstat does not follow links, so a dangling symlink still counts as existing.
bool path_exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool equal_ignoring_case(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Output that is not an object id is treated like a failed run, so callers handle one kind of
// absence.
std::optional<std::string> object_id_output(const StatusGitResult& r) {
  if (!r.ok) return std::nullopt;
  std::string out = trim_git_text(to_valid_utf8(r.output));
  if (!is_git_object_id(out)) return std::nullopt;
  return out;
}

// The key keeps the order of the arguments, so (a, b) and (b, a) are separate entries. A missing
// result is stored as well, and the same pair does not start git again.
std::optional<std::string> merge_base_cached(const std::string& folder, RepositoryCache& cache, const std::string& a,
                                             const std::string& b, bool lower) {
  auto key = std::make_pair(a, b);
  if (auto it = cache.merge_bases.find(key); it != cache.merge_bases.end()) return it->second;
  std::optional<std::string> base;
  if (!looks_like_git_option(a) && !looks_like_git_option(b))
    base = object_id_output(run_status_git(folder, {"merge-base", a, b}, {{1}, lower}));
  cache.merge_bases[key] = base;
  return base;
}

std::optional<std::string> read_head_commit(const std::string& folder, bool lower) {
  return object_id_output(run_status_git(folder, {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"}, {{1}, lower}));
}

bool is_unborn(const std::string& commit) {
  return commit.empty() || std::all_of(commit.begin(), commit.end(), [](char c) { return c == '0'; });
}

// Chooses the base the worktree is compared with; nullopt = no base.
std::optional<std::string> choose_base(const MeasurementJob& job, const WorktreeRecord& record,
                                       RepositoryCache& cache) {
  const RepositoryMetadata& md = *job.metadata;
  const std::string& folder = job.worktree_path;
  bool lower = job.lower_priority();
  // Unless the option is set, the main worktree is compared with its own commit, so its statistics
  // cover uncommitted work alone.
  if (record.is_main && !job.options.compare_main_worktree_to_base) return record.commit;
  std::optional<ComparisonTarget> target = select_comparison_target(record.branch, job.options.target_branches, md);
  if (!target) return std::nullopt;
  // Candidates are tried in order. One that does not resolve, or has no merge base with the
  // worktree's commit, gives way to the next.
  for (const auto& candidate : qualify_remote_ref(target->name, target->prefers_remote())) {
    std::optional<std::string> target_commit;
    for (const auto& ref : parse_ref_name(candidate)) {
      target_commit = resolve_commit_cached(folder, &md, cache, ref, lower);
      if (target_commit) break;
    }
    if (!target_commit) continue;
    std::optional<std::string> merge_base = merge_base_cached(folder, cache, record.commit, *target_commit, lower);
    if (!merge_base) continue;
    // This matters when the recorded commit and the merge base differ. With history A-B-C-D, HEAD
    // at D, merge base B and recorded commit C, the merge base of C and D is C and that of B and C
    // is B, so C is returned and the changes of C are not counted. If either test fails, the merge
    // base stands.
    if (target->recorded && target->recorded_commit && is_git_object_id(*target->recorded_commit) &&
        !equal_ignoring_case(*target->recorded_commit, *merge_base)) {
      const std::string& recorded = *target->recorded_commit;
      auto recorded_vs_head = merge_base_cached(folder, cache, recorded, record.commit, lower);
      auto base_vs_recorded = merge_base_cached(folder, cache, *merge_base, recorded, lower);
      if (!recorded_vs_head || !base_vs_recorded) continue;
      // A recorded base that is an ancestor of HEAD and newer than the merge
      // base is the better base.
      if (*recorded_vs_head == recorded && *base_vs_recorded == *merge_base) return recorded;
      return merge_base;
    }
    return merge_base;
  }
  return std::nullopt;
}

// Sums the NUL-separated records of git diff --numstat -z. A record "3<TAB>1<TAB>name" adds 3 and
// 1. Binary files show "-" for both counts, which fails the digit check and adds nothing. For a
// rename git writes the two paths as separate fields after the counts; a path field without a tab
// is skipped.
std::pair<uint64_t, uint64_t> parse_numstat(const std::string& output) {
  uint64_t additions = 0, deletions = 0;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t end = output.find('\0', pos);
    if (end == std::string::npos) end = output.size();
    std::string_view record(output.data() + pos, end - pos);
    pos = end + 1;
    size_t tab1 = record.find('\t');
    if (tab1 == std::string_view::npos) continue;
    size_t tab2 = record.find('\t', tab1 + 1);
    std::string_view a = record.substr(0, tab1);
    std::string_view d = record.substr(tab1 + 1, tab2 == std::string_view::npos ? std::string_view::npos : tab2 - tab1 - 1);
    auto parse = [](std::string_view s, uint64_t* out) {
      if (s.empty()) return false;
      uint64_t v = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
      }
      *out = v;
      return true;
    };
    uint64_t av = 0, dv = 0;
    // Both numbers have to parse before either is added, so a record counts whole or not at all.
    if (parse(a, &av) && parse(d, &dv)) {
      additions += av;
      deletions += dv;
    }
  }
  return {additions, deletions};
}

}  // namespace

uint64_t count_untracked_lines(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  // A file of exactly 1048576 bytes is still counted.
  if (st.st_size == 0 || static_cast<uint64_t>(st.st_size) > kMaxUntrackedBytes) return 0;
  // Non-blocking open and a second look at the opened file: a path swapped
  // for a FIFO or device after the stat must not stall the worker.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat opened{};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return 0;
  }
  uint64_t newlines = 0;
  char last = '\n';
  bool any = false;
  char buffer[65536];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return 0;
    }
    if (n == 0) break;
    // A NUL byte marks the file as binary, and the result is 0 even if earlier blocks held lines.
    if (std::memchr(buffer, '\0', static_cast<size_t>(n))) {
      ::close(fd);
      return 0;
    }
    newlines += static_cast<uint64_t>(std::count(buffer, buffer + n, '\n'));
    last = buffer[n - 1];
    any = true;
  }
  ::close(fd);
  if (!any) return 0;
  // A last line without a newline counts too: "a\nb" has one newline and gives 2, while "a\nb\n"
  // gives 2 from its newlines alone.
  return newlines + (last != '\n' ? 1 : 0);
}

// Tells whether no merge, rebase or similar operation is under way, by looking for the marker
// files git keeps during one. With a known git_dir this needs no git process; otherwise one
// rev-parse call asks for the marker paths together.
bool is_worktree_quiescent(const std::string& worktree_path, const std::optional<std::string>& git_dir) {
  static const char* const kMarkers[] = {"rebase-merge", "rebase-apply", "MERGE_HEAD",
                                         "CHERRY_PICK_HEAD", "REVERT_HEAD", "sequencer"};
  // A worktree without an index (a fresh repository, or before the first
  // checkout) is quiet unless an operation's marker says otherwise.
  if (git_dir) {
    for (const char* marker : kMarkers)
      if (path_exists(join_path(*git_dir, marker))) return false;
    return true;
  }
  std::vector<std::string> args = {"rev-parse", "--git-path", "index"};
  for (const char* marker : kMarkers) {
    args.push_back("--git-path");
    args.push_back(marker);
  }
  StatusGitResult r = run_status_git(worktree_path, args);
  // If git cannot answer, the worktree counts as quiet, and a real problem is left to show up in
  // the measurement itself.
  if (!r.ok) return true;
  std::string text = to_valid_utf8(r.output);
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  if (lines.empty()) return true;
  for (size_t i = 1; i < lines.size(); ++i)
    if (!lines[i].empty() && path_exists(resolve_relative_path(worktree_path, lines[i]))) return false;
  return true;
}

MeasurementJob take_measurement_job(WorktreeStatusService& service, const std::string& key,
                                    const std::string& worktree_path, uint8_t default_reason) {
  // at() throws for an unknown key, so the caller has to make sure that both entries exist.
  RegisteredRepository& repo = service.repositories.at(key);
  WorktreeState& state = repo.worktrees.at(worktree_path);
  MeasurementJob job;
  job.repository_key = key;
  job.repository_path = repo.path;
  job.worktree_path = worktree_path;
  job.options = repo.options;
  // The mark is copied before its since field is reset below, because requeueing needs the old
  // priority and scope. A change that arrives during the run then sets a fresh mark.
  job.mark = state.dirty;
  job.metadata = repo.metadata;
  // Without a mark the job is a full measurement under the caller's default reason.
  job.head_only = state.dirty.since ? state.dirty.head_only : false;
  job.reason = state.dirty.since ? state.dirty.priority : default_reason;
  state.dirty.since.reset();
  state.in_flight = true;
  return job;
}

// The checks run from cheap to costly, and git diff starts only once the worktree is known to
// exist, to have a commit and to be quiet. The record comes from the job's metadata, so the commit
// measured is the one known when the job was taken.
MeasurementOutcome measure_worktree(const MeasurementJob& job, RepositoryCacheMap& caches) {
  using Kind = MeasurementOutcome::Kind;
  const WorktreeRecord* record = nullptr;
  for (const auto& wt : job.metadata->worktrees)
    if (wt.path == job.worktree_path) record = &wt;
  if (!record) return {Kind::kVanished, {}, {}};
  RepositoryCache& cache = caches[job.repository_key];
  // The pointers are compared, not the contents. Names may resolve differently under new metadata,
  // so they are dropped; merge bases and line counts are kept.
  if (cache.metadata != job.metadata) {
    cache.resolved_names.clear();
    cache.metadata = job.metadata;
  }
  const std::string& folder = job.worktree_path;
  if (!is_directory(folder)) return {Kind::kVanished, {}, {}};
  // An unborn HEAD has nothing to compare with; asked before the busy check
  // so that a fresh repository is not busy forever.
  if (is_unborn(record->commit)) return {Kind::kMeasured, {}, DiffStatsResult::unavailable()};
  if (!is_worktree_quiescent(folder, record->git_dir)) return {Kind::kBusy, {}, {}};

  std::optional<std::string> base = choose_base(job, *record, cache);
  // A head-only job asks just whether the base moved. If it equals the one stored by the last
  // completed measurement, the old counts stand and the diff is skipped.
  if (job.head_only) {
    auto it = cache.last_base.find(folder);
    if (it != cache.last_base.end() && it->second == base) return {Kind::kUnchanged, {}, {}};
  }
  if (!base) {
    cache.last_base[folder] = std::nullopt;
    return {Kind::kMeasured, {}, DiffStatsResult::unavailable()};
  }
  const bool lower = job.lower_priority();
  // Given a single commit, git diff compares it with the working tree, so committed, staged and
  // unstaged changes all count. Turning off the index refresh keeps the measurement from writing
  // to the index, and the final "--" keeps the base from being read as a path.
  StatusGitResult diff = run_status_git(folder,
                                        {"-c", "diff.autoRefreshIndex=false", "diff", "-M", "--numstat", "-z",
                                         "--no-ext-diff", "--no-textconv", "--diff-algorithm=default", *base, "--"},
                                        {{}, lower});
  if (!diff.ok) return {Kind::kFailed, diff.error, {}};
  auto [additions, deletions] = parse_numstat(diff.output);

  // Git diff leaves untracked files out, so they are listed separately and their lines are counted
  // as additions. With -z the names arrive unquoted.
  StatusGitResult untracked = run_status_git(folder, {"ls-files", "-z", "--others", "--exclude-standard"}, {{}, lower});
  if (!untracked.ok) return {Kind::kFailed, untracked.error, {}};
  size_t pos = 0;
  const std::string& names = untracked.output;
  while (pos < names.size()) {
    size_t end = names.find('\0', pos);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    std::string path = join_path(folder, name);
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) continue;
    int64_t mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    auto it = cache.untracked_line_counts.find(path);
    // Size, modification time and inode must all match before a stored count is reused, so a file
    // replaced by another of equal size is normally read again.
    if (it != cache.untracked_line_counts.end() && it->second.size == static_cast<uint64_t>(st.st_size) &&
        it->second.mtime_ns == mtime_ns && it->second.inode == st.st_ino) {
      additions += it->second.lines;
      continue;
    }
    uint64_t lines = count_untracked_lines(path);
    cache.untracked_line_counts[path] = UntrackedCount{static_cast<uint64_t>(st.st_size), mtime_ns, st.st_ino, lines};
    additions += lines;
  }

  // An operation may have started, or HEAD may have moved, while git was running, and the counts
  // could then mix two states. Both checks are made again and such a result is dropped as busy. An
  // unreadable HEAD compares unequal and is busy too.
  if (!is_worktree_quiescent(folder, record->git_dir)) return {Kind::kBusy, {}, {}};
  if (read_head_commit(folder, lower) != record->commit) return {Kind::kBusy, {}, {}};
  // The base is stored only after those checks; stored earlier, it would let a later head-only job
  // report unchanged for counts that were thrown away.
  cache.last_base[folder] = base;
  return {Kind::kMeasured, {}, DiffStatsResult::counted(additions, deletions)};
}

// Merges the job's old mark with one that may have arrived during the run. The lower priority
// number wins, and the result stays head-only only if both were, so a full measurement is not
// lost.
void requeue_worktree_mark(const MeasurementJob& job, Instant now, WorktreeState& state) {
  bool had_mark = job.mark.since.has_value();
  // A mark of priority 0 comes back as 1, while 2 stays 2. A job that had no mark comes back as 3.
  uint8_t p = had_mark ? std::max<uint8_t>(job.mark.priority, 1) : 3;
  bool head_only = had_mark ? job.mark.head_only : false;
  if (!state.dirty.since) {
    state.dirty.since = now;
    state.dirty.priority = p;
    state.dirty.head_only = head_only;
  } else {
    state.dirty.priority = std::min(state.dirty.priority, p);
    state.dirty.head_only = state.dirty.head_only && head_only;
  }
  state.dirty.last_change = now;
}

void apply_measurement(WorktreeStatusService& service, const MeasurementJob& job, const MeasurementOutcome& outcome) {
  using Kind = MeasurementOutcome::Kind;
  std::lock_guard lock(service.state_lock);
  auto repo_it = service.repositories.find(job.repository_key);
  if (repo_it == service.repositories.end()) return;
  RegisteredRepository& repo = repo_it->second;
  auto state_it = repo.worktrees.find(job.worktree_path);
  if (state_it == repo.worktrees.end()) return;
  WorktreeState& state = state_it->second;
  Instant now = Clock::now();
  // Cleared before the outcome is looked at, so that the early return below also frees the
  // worktree for another job.
  state.in_flight = false;
  // The option changed during the run, so the counts may be against the wrong base. They are
  // discarded and the worktree is marked again.
  if (job.options.compare_main_worktree_to_base != repo.options.compare_main_worktree_to_base) {
    mark_dirty(state, now, 3);
    return;
  }
  state.last_measured = now;
  switch (outcome.kind) {
    case Kind::kBusy: {
      // A long merge or rebase must not keep git running every 2 s.
      state.busy_streak = std::min<uint32_t>(state.busy_streak + 1, 16);
      // The delay doubles with the streak: 2, 4, 8 and then 16 seconds, where it stays because the
      // shift stops at 3.
      auto delay = std::min<Clock::duration>(kBusyRetry * (1 << std::min<uint32_t>(state.busy_streak - 1, 3)),
                                             kBusyRetryCeiling);
      state.retry_not_before = now + delay;
      requeue_worktree_mark(job, now, state);
      break;
    }
    case Kind::kFailed: {
      state.failures += 1;
      uint32_t shift = std::min<uint32_t>(state.failures - 1, 5);
      // Failures wait 30, 60, 120, 240 and 480 seconds; the sixth would give 960 and is cut to
      // 600. Capping the shift at 5 keeps it valid however high the count climbs.
      state.retry_not_before = now + std::min(std::chrono::seconds(30LL << shift), std::chrono::seconds(600));
      // Logs the first failure and then every tenth, so a lasting fault does not fill the log.
      if (state.failures == 1 || state.failures % 10 == 0)
        log_line("worktree status: measuring " + job.worktree_path + " failed (" + std::to_string(state.failures) +
                 " attempt(s)): " + outcome.error);
      requeue_worktree_mark(job, now, state);
      break;
    }
    case Kind::kVanished:
      state.removed = true;
      state.dirty.since.reset();
      // Publishing is scheduled only if counts were on show before.
      if (state.diff.kind != DiffStatsResult::Kind::kUnavailable) {
        state.diff = DiffStatsResult::unavailable();
        schedule_publish(repo, now);
      }
      break;
    case Kind::kUnchanged:
      state.failures = 0;
      state.busy_streak = 0;
      state.retry_not_before.reset();
      state.last_success = now;
      break;
    case Kind::kMeasured:
      state.failures = 0;
      state.busy_streak = 0;
      state.retry_not_before.reset();
      state.last_success = now;
      state.measured_count += 1;
      // Equal counts are not published again. They lengthen the unchanged streak only for jobs of
      // reason 2 and up; a more urgent job resets it.
      if (outcome.diff != state.diff) {
        state.unchanged_streak = 0;
        state.diff = outcome.diff;
        schedule_publish(repo, now);
      } else if (job.reason >= 2) {
        if (state.unchanged_streak < UINT32_MAX) state.unchanged_streak += 1;
      } else {
        state.unchanged_streak = 0;
      }
      break;
  }
}

}  // namespace qm::worktree_status
