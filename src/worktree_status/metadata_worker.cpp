/*
 * Keeps metadata current with one endless loop that picks a due repository, reads it without
 * holding the state lock, and merges the result under the lock. The merge compares the new
 * snapshot with the old one to decide which worktrees need measuring again, whether watches must
 * be rebuilt and whether subscribers should hear of it. It also rebuilds the lookups from paths
 * and git directories to worktree keys. Signatures and fingerprints are hashes of chosen fields,
 * so a change outside those fields goes unnoticed on purpose.
 */
#include "worktree_status/metadata_worker.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "base/log.h"
#include "base/paths.h"
#include "worktree_status/comparison.h"
#include "git/git_command.h"
#include "worktree_status/siphash.h"

namespace qm::worktree_status {

namespace {

// The age at which metadata is read again even if nothing reported a change.
constexpr auto kRereadPeriod = std::chrono::seconds(60);
constexpr auto kIdleWait = std::chrono::seconds(30);
// A burst of changes is read once it has been quiet this long, but no later than kActivityLongest
// after its first change.
constexpr auto kActivityQuiet = std::chrono::milliseconds(500);
constexpr auto kActivityLongest = std::chrono::seconds(5);

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Expects a count of at least 1. Successive failures wait 30, 60, 120, 240 and 480 seconds; the
// sixth would be 960 and is capped at 600, and the limited shift keeps higher counts there.
std::chrono::seconds failure_backoff(uint32_t count) {
  uint32_t shift = std::min<uint32_t>(count - 1, 5);
  return std::min(std::chrono::seconds(30LL << shift), std::chrono::seconds(600));
}

// An explicit request overrides everything, including the failure backoff. Otherwise a repository
// never read is due at once, and recent changes can only bring the periodic time forward. With a
// read 10 seconds ago and a first change just now, the wait falls from 50 seconds to 500 ms.
Instant metadata_due(const RegisteredRepository& repo, Instant now) {
  if (repo.metadata_requested) return now;
  Instant due = now;
  if (repo.last_metadata_read) due = *repo.last_metadata_read + kRereadPeriod;
  if (repo.metadata_dirty.since)
    due = std::min({due, *repo.metadata_dirty.since + kActivityLongest, repo.metadata_dirty.last_change + kActivityQuiet});
  // Applied last, so that file activity cannot shorten the wait after a failure.
  if (repo.metadata_retry_not_before) due = std::max(due, *repo.metadata_retry_not_before);
  return due;
}

}  // namespace

// Covers the worktree's own commit and branch plus whatever its comparison target could resolve
// to. A moved base ref therefore changes the value even when the worktree itself stands still.
uint64_t worktree_signature(const WorktreeRecord& wt, const WorktreeStatusOptions& options,
                            const RepositoryMetadata& metadata) {
  FieldHasher h;
  h.text(wt.commit);
  h.optional_text(wt.branch);
  h.flag(wt.is_main);
  h.flag(options.compare_main_worktree_to_base);
  // While main worktree comparison is off, the main worktree skips this part, so moving refs do
  // not make it look changed.
  if (options.compare_main_worktree_to_base || !wt.is_main) {
    std::optional<ComparisonTarget> target = select_comparison_target(wt.branch, options.target_branches, metadata);
    if (!target) {
      h.text("no target");
    } else {
      h.text(target->name);
      h.optional_text(target->recorded_commit);
      h.flag(target->prefers_remote());
      for (const auto& candidate : qualify_remote_ref(target->name, target->prefers_remote()))
        for (const auto& ref : parse_ref_name(candidate)) {
          auto it = metadata.refs.find(ref);
          // Presence is hashed along with the id, so a candidate ref that appears, disappears or
          // moves changes the result.
          h.flag(it != metadata.refs.end());
          if (it != metadata.refs.end()) h.text(it->second);
          h.text(ref);
        }
    }
  }
  return h.finish();
}

// Decides whether a read is worth publishing. Refs, git directories and recorded bases are left
// out, so a change in those alone does not notify subscribers by this route. Worktree order
// counts.
uint64_t metadata_fingerprint(const RepositoryMetadata& metadata) {
  FieldHasher h;
  for (const auto& wt : metadata.worktrees) {
    h.text(wt.path);
    h.optional_text(wt.branch);
    h.text(wt.commit);
    h.flag(wt.is_main);
    h.flag(wt.is_locked);
    h.optional_text(wt.lock_reason);
    h.flag(wt.is_prunable);
  }
  h.optional_text(metadata.remote_url);
  h.optional_text(metadata.main_branch);
  return h.finish();
}

// Two reads are compared by this list, entry by entry, to tell whether watches need renewing. The
// common git directory goes last and has no git directory of its own.
WatchTopology watch_topology(const RepositoryMetadata& metadata) {
  WatchTopology out;
  for (const auto& wt : metadata.worktrees) out.emplace_back(wt.canonical_path, wt.git_dir, wt.is_prunable);
  if (metadata.git_common_dir) out.emplace_back(*metadata.git_common_dir, std::nullopt, false);
  return out;
}

void apply_repository_metadata(WorktreeStatusService& service, const std::string& key, Instant read_start,
                               Instant read_end, const MetadataReadResult& result) {
  std::lock_guard lock(service.state_lock);
  auto found = service.repositories.find(key);
  // The repository may have been dropped while git ran without the lock; its result is then
  // discarded.
  if (found == service.repositories.end()) return;
  RegisteredRepository& repo = found->second;
  // Cleared for success and failure alike, because the worker skips a repository while this is
  // set.
  repo.metadata_read_in_flight = false;

  if (!result.metadata) {
    repo.metadata_failure_count += 1;
    repo.metadata_retry_not_before = read_end + failure_backoff(repo.metadata_failure_count);
    // Logs the first failure and then every tenth, so a broken repository does not flood the log.
    if (repo.metadata_failure_count == 1 || repo.metadata_failure_count % 10 == 0)
      log_line("worktree status: reading " + repo.path + " failed (" + std::to_string(repo.metadata_failure_count) +
               " attempt(s)): " + result.error);
    // The older metadata stays in place, so requests can still be answered from it. The time lets
    // a waiting request tell this failure from one before it began.
    repo.last_metadata_error = std::make_pair(read_end, result.error);
    return;
  }

  repo.metadata_failure_count = 0;
  repo.metadata_retry_not_before.reset();
  const std::shared_ptr<const RepositoryMetadata>& fresh = result.metadata;
  std::shared_ptr<const RepositoryMetadata> old = repo.metadata;
  bool changed = !old || metadata_fingerprint(*old) != metadata_fingerprint(*fresh);
  bool renew = !old || watch_topology(*old) != watch_topology(*fresh);

  std::map<std::string, std::pair<std::string, std::optional<std::string>>> previous_heads;
  if (old)
    for (const auto& wt : old->worktrees) previous_heads[wt.path] = {wt.commit, wt.branch};

  // State of worktrees git no longer lists is erased. erase returns the next iterator, which keeps
  // the loop valid.
  for (auto it = repo.worktrees.begin(); it != repo.worktrees.end();) {
    bool listed = std::any_of(fresh->worktrees.begin(), fresh->worktrees.end(),
                              [&](const WorktreeRecord& wt) { return wt.path == it->first; });
    it = listed ? std::next(it) : repo.worktrees.erase(it);
  }

  bool vanished = false;
  for (const auto& wt : fresh->worktrees) {
    uint64_t signature = worktree_signature(wt, repo.options, *fresh);
    WorktreeState& state = repo.worktrees[wt.path];
    if (wt.is_prunable || !is_directory(wt.path)) {
      state.removed = true;
      // Counts only the step from some other result to unavailable, so a worktree that stays
      // missing does not cause a publish after each read.
      if (state.diff.kind != DiffStatsResult::Kind::kUnavailable) vanished = true;
      state.diff = DiffStatsResult::unavailable();
      state.dirty.since.reset();
      state.metadata_signature = signature;
      continue;
    }
    bool was_removed = state.removed;
    state.removed = false;
    std::optional<bool> head_only;
    // A worktree that came back, or has neither a measurement nor one under way, is queued even if
    // its signature matches.
    if (was_removed || (!state.last_measured && !state.in_flight)) {
      head_only = false;
    } else if (state.metadata_signature == signature) {
      continue;
    } else {
      auto prev = previous_heads.find(wt.path);
      // True when commit and branch are as in the previous snapshot, meaning the signature changed
      // for another reason, such as a moved base ref.
      head_only = prev != previous_heads.end() && prev->second.first == wt.commit && prev->second.second == wt.branch;
    }
    if (!state.dirty.since) {
      state.dirty.since = read_end;
      state.dirty.priority = 3;
      state.dirty.head_only = *head_only;
    } else {
      state.dirty.priority = std::min<uint8_t>(state.dirty.priority, 3);
      // An already pending full measurement must not be narrowed, so the flag survives only if
      // both causes agree. Priority likewise keeps the lower number.
      state.dirty.head_only = *head_only && state.dirty.head_only;
    }
    state.dirty.last_change = read_end;
    // Stored when the work is queued, not when it finishes, so the next read does not queue the
    // same change again.
    state.metadata_signature = signature;
  }

  std::vector<std::pair<std::string, std::string>> roots;
  for (const auto& wt : fresh->worktrees)
    if (!wt.is_prunable) roots.emplace_back(wt.canonical_path, wt.path);
  // Longest path first puts a nested worktree such as "/r/wt/a" ahead of the "/r" that contains
  // it. Equal lengths keep git's order.
  std::stable_sort(roots.begin(), roots.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });

  std::optional<std::string> main_key;
  std::map<std::string, std::string> admin_names;
  if (fresh->git_common_dir) {
    std::string worktrees_dir = join_path(*fresh->git_common_dir, "worktrees");
    for (const auto& wt : fresh->worktrees) {
      if (wt.is_prunable || !wt.git_dir) continue;
      // The main worktree uses the common directory itself, while linked ones live below its
      // "worktrees" folder: "/r/.git/worktrees/fix" gives the name "fix".
      if (same_path(*wt.git_dir, *fresh->git_common_dir)) {
        main_key = wt.path;
      } else if (auto rest = components_below(worktrees_dir, *wt.git_dir); rest && !rest->empty()) {
        std::string name;
        for (const auto& part : *rest) name += (name.empty() ? "" : "/") + part;
        admin_names[name] = wt.path;
      }
    }
  }
  // Falls back to the list's own flag when git directories did not settle it.
  if (!main_key)
    for (const auto& wt : fresh->worktrees)
      if (wt.is_main) {
        main_key = wt.path;
        break;
      }

  repo.worktree_roots = std::move(roots);
  repo.git_dir = fresh->git_common_dir;
  repo.main_worktree_key = main_key;
  repo.worktree_keys_by_admin_name = std::move(admin_names);
  // Only ever raised here, so an update still pending from an earlier read is not lost.
  if (renew) repo.watch_update_needed = true;
  repo.metadata = fresh;
  repo.metadata_read_start = read_start;
  repo.last_metadata_read = read_end;
  repo.last_metadata_error.reset();

  if (changed || vanished) schedule_publish(repo, read_end);
  // A stale state that has since been resolved needs publishing even if the data is the same, but
  // only once no request, read or change is outstanding.
  if (repo.last_stale && !repo.metadata_requested && !repo.metadata_read_in_flight && !repo.metadata_dirty.since)
    schedule_publish(repo, read_end);
}

void run_worktree_metadata_worker(std::shared_ptr<WorktreeStatusService> service) {
  // Local to this thread, which is why reads may use the caches without the lock.
  RepositoryCacheMap caches;
  while (true) {
    std::unique_lock lock(service->state_lock);
    for (auto it = caches.begin(); it != caches.end();)
      it = service->repositories.count(it->first) ? std::next(it) : caches.erase(it);
    // Also serves as the start time of the read. Taking it under the lock, before git runs, keeps
    // it from claiming more recent data than was read.
    Instant now = Clock::now();
    auto wait = std::chrono::duration_cast<Clock::duration>(kIdleWait);
    RegisteredRepository* due_repo = nullptr;
    std::string due_key;
    for (auto& [key, repo] : service->repositories) {
      if (repo.idle || repo.metadata_read_in_flight) continue;
      Instant due = metadata_due(repo, now);
      if (due <= now) {
        due_repo = &repo;
        due_key = key;
        break;
      }
      // Shortens the sleep to the earliest due time among the repositories seen.
      wait = std::min(wait, due - now);
    }
    if (!due_repo) {
      // Waiting releases the lock. An early or spurious wake-up is harmless, since each pass works
      // out everything afresh.
      service->work_signal.wait_for(lock, wait);
      continue;
    }
    MetadataReadInput input;
    // Must be taken before the next line clears the request: reads someone asked for run at normal
    // priority, periodic ones lower.
    input.lower_priority = !due_repo->metadata_requested;
    due_repo->metadata_requested = false;
    due_repo->metadata_read_in_flight = true;
    // Cleared before the read, not after it, so a change arriving while git runs marks the
    // repository again and leads to another read.
    due_repo->metadata_dirty.since.reset();
    input.key = due_key;
    // Copied because due_repo may dangle once the lock is released.
    input.path = due_repo->path;
    input.options = due_repo->options;
    lock.unlock();

    MetadataReadResult result = read_repository_metadata(input, caches);
    Instant end = Clock::now();
    apply_repository_metadata(*service, due_key, now, end, result);
    for (auto& [key, cache] : caches) trim_repository_cache(cache);
    service->work_signal.notify_all();
    service->progress_signal.notify_all();
  }
}

}  // namespace qm::worktree_status
