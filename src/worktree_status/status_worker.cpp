// The `worktree-status` thread: decides what to measure and when, keeps the
// git metadata folders watched, and publishes changed documents.
#include <dirent.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "base/log.h"
#include "base/paths.h"
#include "watcher/platform_watcher.h"
#include "worktree_status/computation.h"
#include "worktree_status/metadata.h"
#include "worktree_status/service_state.h"
#include "worktree_status/status_document.h"

namespace qm::worktree_status {

// Holds the one platform watcher that all repositories share. The service's header only
// forward-declares this type, so its other users don't depend on the watcher's header.
class FsWatchBackend {
 public:
  std::unique_ptr<watcher::PlatformWatcher> watcher;
};

namespace {

using namespace std::chrono_literals;
using Duration = Clock::duration;

constexpr auto kDefaultSleep = 30s;
constexpr auto kHousekeepingPeriod = 30s;
constexpr auto kIntervalBase = 3s;
constexpr auto kIntervalBaseOverloaded = 10s;
constexpr auto kIntervalCeiling = 60s;
constexpr auto kQuietFront = 500ms;
constexpr auto kQuietOther = 1500ms;
constexpr auto kLongestDebounce = 10s;
constexpr auto kPeriodicRecheck = 300s;
constexpr auto kPeriodicSpacing = 2s;
constexpr auto kIdleAfter = 600s;
constexpr auto kSlowWatchUpdate = 500ms;

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Respects CPU affinity: pinned to 2 of 16 CPUs, it counts 2. A failed call counts as 1.
size_t cpu_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  return 1;
}

bool read_overloaded() {
  std::ifstream in("/proc/loadavg");
  std::string field;
  if (!(in >> field)) return false;
  char* end = nullptr;
  double load = std::strtod(field.c_str(), &end);
  if (end == field.c_str()) return false;
  return load > static_cast<double>(cpu_count());
}

// Enters and leaves with the lock held but releases it twice in between: for the load and client
// checks, and for trimming the caches. Subscribers are therefore copied first and their
// repositories looked up again by key, since other threads may have changed the map meanwhile.
void housekeeping(WorktreeStatusService& service, std::unique_lock<std::mutex>& lock, RepositoryCacheMap& caches) {
  std::vector<std::pair<std::string, std::string>> subscribers;
  for (const auto& [key, repo] : service.repositories)
    for (const auto& [client, sub] : repo.subscriptions) subscribers.emplace_back(key, client);
  lock.unlock();
  bool overloaded = read_overloaded();
  std::optional<WorktreeClientCheck> check;
  {
    std::lock_guard check_lock(service.check_lock);
    check = service.client_check;
  }
  std::vector<std::pair<std::string, std::string>> gone;
  if (check)
    for (const auto& pair : subscribers)
      if (!(*check)(pair.second)) gone.push_back(pair);
  lock.lock();
  for (const auto& [key, client] : gone)
    if (auto it = service.repositories.find(key); it != service.repositories.end()) it->second.subscriptions.erase(client);
  service.overloaded = overloaded;
  Instant now = Clock::now();
  for (auto& [key, repo] : service.repositories) {
    // Idle means no subscription and no access for ten minutes. Clearing the dirty marks cancels
    // pending measurements, and watch_update_needed lets a later pass drop the watches, as
    // update_watches wants none for an idle repository.
    if (repo.idle || !repo.subscriptions.empty() || now - repo.last_access < kIdleAfter) continue;
    repo.idle = true;
    repo.watch_update_needed = true;
    repo.publish_due.reset();
    for (auto& [path, state] : repo.worktrees) state.dirty.since.reset();
    log_line("worktree status: " + key + " is idle; stopped watching");
  }
  for (auto it = caches.begin(); it != caches.end();)
    it = service.repositories.count(it->first) ? std::next(it) : caches.erase(it);
  // The caches are local to the worker thread, so trimming them needs no lock.
  lock.unlock();
  for (auto& [key, cache] : caches) trim_repository_cache(cache);
  lock.lock();
}

// Finds which worktree or metadata of one repository a changed path concerns. claimed ends the
// caller's search through the repositories; marked tells it to wake the workers. The git folder is
// tested before the worktree roots because it commonly lies inside the main worktree, where the
// .git test below would drop the path. For example, worktrees/wt1/index marks the worktree known
// by the admin name wt1, while worktrees/wt1/HEAD marks the metadata too, as its branch or commit
// may have changed.
void route_event_path(RegisteredRepository& repo, const std::string& path, Instant now, bool* claimed, bool* marked) {
  auto mark_worktree = [&](const std::string& key) {
    auto it = repo.worktrees.find(key);
    if (it != repo.worktrees.end() && !it->second.removed) mark_dirty(it->second, now, 3);
    *marked = true;
  };
  auto metadata_change = [&] {
    mark_metadata_dirty(repo, now);
    *marked = true;
  };
  if (repo.git_dir) {
    if (auto parts = components_below(*repo.git_dir, path)) {
      // Never destroyed: the detached workers and the watcher thread may still
      // route events while the process runs its exit handlers.
      static const auto& kIgnored = *new std::set<std::string>{"objects", "logs", "lfs", "hooks", "info", "modules",
                                                               "rr-cache", "description", "COMMIT_EDITMSG", "gc.pid", "gc.log"};
      static const auto& kMetadata = *new std::set<std::string>{"refs", "packed-refs", "FETCH_HEAD", "config", "reftable", "shallow"};
      const std::string first = parts->empty() ? std::string() : (*parts)[0];
      if (first == "worktrees") {
        // Too short to lie inside an admin folder: the list or one of its entries changed, so a
        // worktree may have come or gone.
        if (parts->size() < 3) {
          metadata_change();
        } else if ((*parts)[2] == "logs") {
          return;  // ignored: the next repository may claim it
        } else if (auto it = repo.worktree_keys_by_admin_name.find((*parts)[1]);
                   it != repo.worktree_keys_by_admin_name.end()) {
          mark_worktree(it->second);
          if ((*parts)[2] == "HEAD") metadata_change();
        } else {
          metadata_change();
        }
        *claimed = true;
        return;
      }
      if (kIgnored.count(first)) return;
      if (kMetadata.count(first)) {
        metadata_change();
      } else if (repo.main_worktree_key) {
        mark_worktree(*repo.main_worktree_key);
        if (first == "HEAD") metadata_change();
      } else {
        metadata_change();
      }
      *claimed = true;
      return;
    }
  }
  // Roots come longest first, so a worktree nested in another gets its own paths: with roots /r
  // and /r/wt/a, a change to /r/wt/a/x.c goes to the latter.
  for (const auto& [root, key] : repo.worktree_roots) {
    auto parts = components_below(root, path);
    if (!parts) continue;
    if (!parts->empty() && (*parts)[0] == ".git") return;
    mark_worktree(key);
    *claimed = true;
    return;
  }
}

}  // namespace

void note_worktree_fs_paths(WorktreeStatusService& service, const std::vector<std::string>& paths, bool needs_rescan) {
  bool marked = false;
  {
    std::lock_guard lock(service.state_lock);
    Instant now = Clock::now();
    if (needs_rescan) {
      for (auto& [key, repo] : service.repositories) {
        if (repo.idle) continue;
        for (auto& [path, state] : repo.worktrees)
          if (!state.removed) mark_dirty(state, now, 3);
        mark_metadata_dirty(repo, now);
        marked = true;
      }
    }
    for (const auto& path : paths) {
      for (auto& [key, repo] : service.repositories) {
        if (repo.idle) continue;
        bool claimed = false;
        route_event_path(repo, path, now, &claimed, &marked);
        if (claimed) break;
      }
    }
  }
  // Notified after the lock is released, so a woken worker doesn't at once block on it.
  if (marked) service.work_signal.notify_all();
}

namespace {

// The watcher's handler; holds the service only weakly, and ignores errors.
void note_worktree_fs_event(const std::weak_ptr<WorktreeStatusService>& weak, const watcher::WatcherMessage& message) {
  if (!message.event) return;
  if (std::shared_ptr<WorktreeStatusService> service = weak.lock())
    note_worktree_fs_paths(*service, message.event->paths, message.event->needs_rescan);
}

// Brings a repository's watches in line with its metadata. It copies what it needs under the state
// lock, releases it for the disk and watcher work, which can be slow, and takes it again to store
// the result. repo must not be used after the unlock, and the caller's own iterators may be stale
// after the call.
void update_watches(const std::shared_ptr<WorktreeStatusService>& service, const std::string& key,
                    std::unique_lock<std::mutex>& lock) {
  const Instant started = Clock::now();
  auto it = service->repositories.find(key);
  if (it == service->repositories.end()) return;
  RegisteredRepository& repo = it->second;
  std::optional<std::string> git_dir;
  std::vector<std::string> admin_names;
  // Otherwise git_dir stays empty, nothing is wanted, and the old watches are dropped.
  if (!repo.idle && repo.metadata && repo.git_dir) {
    git_dir = repo.git_dir;
    for (const auto& [name, wt] : repo.worktree_keys_by_admin_name) admin_names.push_back(name);
  }
  std::set<WatchedPath> old_set = repo.watched_paths;
  lock.unlock();

  std::set<WatchedPath> desired;
  if (git_dir) {
    // These watches aren't recursive, so each folder is named: one on refs/remotes alone wouldn't
    // report a change inside refs/remotes/origin. No worktree root is added, so a plain file edit
    // there raises no event and has to be found by a hint or the periodic recheck.
    std::vector<std::string> candidates = {*git_dir, join_path(*git_dir, "worktrees"), join_path(*git_dir, "refs/heads"),
                                           join_path(*git_dir, "refs/remotes")};
    for (const auto& name : admin_names) candidates.push_back(join_path(join_path(*git_dir, "worktrees"), name));
    std::string remotes = join_path(*git_dir, "refs/remotes");
    if (DIR* d = ::opendir(remotes.c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") candidates.push_back(join_path(remotes, name));
      }
      ::closedir(d);
    }
    for (const auto& c : candidates)
      if (is_directory(c)) desired.emplace(c, false);
  }

  std::set<WatchedPath> failed;
  {
    std::lock_guard watcher_lock(service->watcher_lock);
    WatcherState& w = service->watcher;
    bool needs_new = std::any_of(desired.begin(), desired.end(), [&](const WatchedPath& p) { return !old_set.count(p); });
    // Created at the first real need. One failure sets unavailable, and later updates don't try
    // again.
    if (needs_new && !w.backend && !w.unavailable) {
      std::weak_ptr<WorktreeStatusService> weak = service;
      std::string error;
      auto platform = watcher::PlatformWatcher::create(
          [weak](const watcher::WatcherMessage& m) { note_worktree_fs_event(weak, m); }, &error);
      if (platform) {
        w.backend = std::make_shared<FsWatchBackend>();
        w.backend->watcher = std::move(platform);
      } else {
        w.unavailable = true;
        log_line("worktree status: file watching unavailable, relying on periodic checks: " + error);
      }
    }
    // counts holds how many repositories watch a path, since two can share a git folder. When one
    // of two drops a path, the count goes from 2 to 1 and the watch stays; the last one removes
    // it.
    for (const auto& p : old_set) {
      if (desired.count(p)) continue;
      auto c = w.counts.find(p);
      if (c == w.counts.end()) continue;
      if (--c->second == 0) {
        w.counts.erase(c);
        if (w.backend) w.backend->watcher->unwatch(p.first);
      }
    }
    for (const auto& p : desired) {
      if (old_set.count(p)) continue;
      auto c = w.counts.find(p);
      if (c != w.counts.end()) {
        ++c->second;
      } else if (w.backend && w.backend->watcher->watch(p.first, p.second)) {
        w.counts[p] = 1;
      } else {
        failed.insert(p);
      }
    }
  }
  auto took = Clock::now() - started;
  if (took >= kSlowWatchUpdate || !failed.empty())
    log_line("worktree status: watching " + std::to_string(desired.size()) + " path(s) for " + key + " took " +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) + "ms (" +
             std::to_string(failed.size()) + " failed)");
  lock.lock();
  if (auto again = service->repositories.find(key); again != service->repositories.end()) {
    std::set<WatchedPath> kept;
    // A failed path took no count. Left out of watched_paths, it is tried again at the next update
    // and not subtracted later.
    for (const auto& p : desired)
      if (!failed.count(p)) kept.insert(p);
    again->second.watched_paths = std::move(kept);
  }
}

// Sends the document to subscribers whose last fingerprint differs. Document, fingerprint and
// targets are made under the lock; the sink is called without it, so a slow delivery doesn't hold
// up other threads, and each subscription is looked up again before its result is recorded.
void publish(WorktreeStatusService& service, const std::string& key, std::unique_lock<std::mutex>& lock) {
  auto it = service.repositories.find(key);
  if (it == service.repositories.end() || !it->second.metadata) return;
  RegisteredRepository& repo = it->second;
  repo.last_published = Clock::now();
  Json document = worktree_status_to_json(*repo.metadata, repo.metadata->main_branch, collect_diff_results(repo), true);
  // Staleness enters the document before the fingerprint is taken, so a change of this flag alone
  // is also sent.
  bool stale = repo.metadata_requested || repo.metadata_read_in_flight || repo.metadata_dirty.since.has_value();
  repo.last_stale = stale;
  document["topologyStale"] = stale;
  uint64_t fingerprint = fingerprint_json_value(document);
  std::vector<std::pair<std::string, std::string>> targets;
  // A new subscription has no fingerprint, which differs from any value, so it becomes a target at
  // once.
  for (const auto& [client, sub] : repo.subscriptions)
    if (sub.last_fingerprint != fingerprint) targets.emplace_back(client, sub.repository_text);
  if (targets.empty()) return;
  lock.unlock();
  std::optional<NotificationSink> sink;
  {
    std::lock_guard sink_lock(service.sink_lock);
    sink = service.change_sink;
  }
  std::vector<std::pair<std::string, bool>> delivered;
  if (sink) {
    for (const auto& [client, text] : targets) {
      Json payload = document;
      // Added after fingerprinting, so clients that named the repository differently still share
      // one fingerprint.
      payload["repo"] = text;
      delivered.emplace_back(client, (*sink)(client, payload) > 0);
    }
  }
  lock.lock();
  if (!sink) return;
  auto again = service.repositories.find(key);
  if (again == service.repositories.end()) return;
  for (const auto& [client, ok] : delivered) {
    auto sub = again->second.subscriptions.find(client);
    if (sub == again->second.subscriptions.end()) continue;
    if (ok)
      sub->second.last_fingerprint = fingerprint;
    else
      again->second.subscriptions.erase(sub);
  }
}

// Doubles the base with each step of unchanged_streak, up to a minute. With the 3 s base, streaks
// of 0 to 5 give 3, 6, 12, 24, 48 and 60 s (96 capped); with the overloaded base of 10 s, a streak
// of 3 already reaches 60. Priority 1 keeps the base.
Duration measurement_interval(const WorktreeState& state, Duration base) {
  if (state.dirty.priority == 1) return base;
  Duration grown = base * (1LL << std::min<uint32_t>(state.unchanged_streak, 5));
  return std::max(base, std::min<Duration>(grown, kIntervalCeiling));
}

struct Pick {
  std::string key;
  std::string path;
  uint8_t priority = 0;
  Instant order{};
};

// The measurement runs without the state lock, so requests and file events go on meanwhile. The
// job is taken while the lock is held; apply_measurement is called without it.
void measure(WorktreeStatusService& service, const Pick& pick, uint8_t default_reason, RepositoryCacheMap& caches,
             std::unique_lock<std::mutex>& lock) {
  MeasurementJob job = take_measurement_job(service, pick.key, pick.path, default_reason);
  lock.unlock();
  MeasurementOutcome outcome = measure_worktree(job, caches);
  apply_measurement(service, job, outcome);
  lock.lock();
}

}  // namespace

// Each pass does at most one thing, the first that is due of housekeeping, watches, a publish, a
// dirty worktree and a periodic check, then starts over. The restart is needed because an action
// may release the lock, which leaves now and the map iterators out of date. A pass that finds
// nothing sleeps until the earliest deadline it met.
void run_worktree_status_worker(std::shared_ptr<WorktreeStatusService> service) {
  RepositoryCacheMap caches;
  std::unique_lock lock(service->state_lock);
  while (true) {
    Instant now = Clock::now();
    Duration wait = kDefaultSleep;
    bool acted = false;

    if (!service->last_housekeeping || now - *service->last_housekeeping >= kHousekeepingPeriod) {
      service->last_housekeeping = now;
      housekeeping(*service, lock, caches);
      acted = true;
    } else {
      wait = std::min(wait, *service->last_housekeeping + kHousekeepingPeriod - now);
    }

    if (!acted)
      for (auto& [key, repo] : service->repositories) {
        if (!repo.watch_update_needed) continue;
        // Cleared before the call, so a request set while the lock is released isn't lost. The key
        // is copied since its map entry may disappear in that time; the break avoids a stale
        // iterator.
        repo.watch_update_needed = false;
        std::string k = key;
        update_watches(service, k, lock);
        acted = true;
        break;
      }

    if (!acted) {
      std::optional<std::string> due_key;
      for (auto& [key, repo] : service->repositories) {
        if (!repo.publish_due) continue;
        if (*repo.publish_due <= now) {
          if (!due_key) due_key = key;
        } else {
          wait = std::min(wait, *repo.publish_due - now);
        }
      }
      if (due_key) {
        // Reset first, so a publish scheduled during delivery survives.
        service->repositories.at(*due_key).publish_due.reset();
        publish(*service, *due_key, lock);
        acted = true;
      }
    }

    if (!acted) {
      const Duration base = service->overloaded ? Duration(kIntervalBaseOverloaded) : Duration(kIntervalBase);
      std::optional<Pick> best;
      for (auto& [key, repo] : service->repositories) {
        if (repo.idle || !repo.metadata) continue;
        for (auto& [path, state] : repo.worktrees) {
          if (!state.dirty.since || state.in_flight || state.removed) continue;
          Instant deadline;
          // A waiting request or a first measurement skips the quiet time, the interval and any
          // retry delay.
          if (state.dirty.priority == 0 || !state.last_measured) {
            deadline = *state.dirty.since;
          } else {
            bool front = state.dirty.priority == 1 || repo.current_worktree == path;
            Duration quiet = front ? Duration(kQuietFront) : Duration(kQuietOther);
            // Waits for quiet, but not past the cap, and then for the interval to end. Say changes
            // began at 100 s, the last came at 104 s, the quiet time is 1.5 s, and the last
            // measurement, at 98 s, has a 12 s interval: min(105.5, 110) is 105.5, and the max
            // with 110 gives 110 s.
            deadline = std::max(std::min(state.dirty.last_change + quiet, *state.dirty.since + kLongestDebounce),
                                *state.last_measured + measurement_interval(state, base));
            if (state.retry_not_before) deadline = std::max(deadline, *state.retry_not_before);
          }
          if (deadline > now) {
            wait = std::min(wait, deadline - now);
            continue;
          }
          if (!best || state.dirty.priority < best->priority ||
              (state.dirty.priority == best->priority && *state.dirty.since < best->order))
            best = Pick{key, path, state.dirty.priority, *state.dirty.since};
        }
      }
      if (best) {
        measure(*service, *best, best->priority, caches, lock);
        acted = true;
      }
    }

    // Rechecks clean worktrees, whose changes may have raised no event. Age counts from the last
    // success, so a worktree that keeps failing stays due, and retry_not_before is what holds it
    // back.
    if (!acted && !service->overloaded) {
      std::optional<Pick> oldest;
      for (auto& [key, repo] : service->repositories) {
        if (repo.idle || !repo.metadata) continue;
        for (auto& [path, state] : repo.worktrees) {
          if (state.dirty.since || state.in_flight || state.removed || !state.last_measured) continue;
          Instant last = state.last_success.value_or(*state.last_measured);
          Instant due = last + kPeriodicRecheck;
          if (state.retry_not_before) due = std::max(due, *state.retry_not_before);
          if (due > now) {
            wait = std::min(wait, due - now);
            continue;
          }
          if (!oldest || last < oldest->order) oldest = Pick{key, path, kPeriodicReason, last};
        }
      }
      if (oldest) {
        // Spaces the rechecks, so that many falling due together don't run back to back: 30 of
        // them take at least 58 s.
        if (!service->last_periodic_check || now - *service->last_periodic_check >= kPeriodicSpacing) {
          service->last_periodic_check = now;
          measure(*service, *oldest, kPeriodicReason, caches, lock);
          acted = true;
        } else {
          wait = std::min(wait, *service->last_periodic_check + kPeriodicSpacing - now);
        }
      }
    }

    if (acted) {
      service->progress_signal.notify_all();
      continue;
    }
    // The lock has been held since this pass began, so a change made under it is either seen by
    // the scans or its signal ends this wait. A spurious wake-up only costs another pass.
    service->work_signal.wait_for(lock, wait);
  }
}

}  // namespace qm::worktree_status
