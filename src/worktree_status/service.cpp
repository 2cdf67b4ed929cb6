/*
 * Gives callers the operations on registered repositories: register, answer a status request,
 * subscribe and pass on hints. These mostly change shared state under state_lock and raise
 * work_signal, and two background workers do the reading and measuring. Requests that need fresh
 * data wait on progress_signal. Registration has to come first, because it creates the entry and
 * starts the workers; the other operations fail or do nothing for an unknown key.
 */
#include "worktree_status/service.h"

#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "git/git_command.h"
#include "worktree_status/service_state.h"
#include "worktree_status/status_document.h"
#include "worktree_status/status_git.h"

namespace qm::worktree_status {

namespace {

// Counted from the start of the request, so time spent waiting for the lock is included.
constexpr auto kTopologyWait = std::chrono::seconds(20);
constexpr auto kFreshEnough = std::chrono::seconds(30);

// The pointer is good only while state_lock stays held. After a wait it must be looked up again,
// as the entry may have been erased.
RegisteredRepository* find_repository(WorktreeStatusService& service, const std::string& key) {
  auto it = service.repositories.find(key);
  return it == service.repositories.end() ? nullptr : &it->second;
}

// Whether a name resolves in the repository; names that git would read as
// options are refused rather than passed on.
bool commit_exists(const std::string& repository, const RepositoryMetadata& metadata, const std::string& name) {
  if (metadata.refs.count(name)) return true;
  // The refs snapshot decides for local branches, so a missing one needs no git process.
  if (name.rfind("refs/heads/", 0) == 0) return false;
  if (name.empty() || looks_like_git_option(name)) return false;
  return run_git_status_only(repository, {"rev-parse", "--verify", "--quiet", name + "^{commit}"}) == 0;
}

// Both threads are detached and hold their own shared_ptr, so the service outlives its callers for
// as long as a worker runs. Each start has its own try block, so a failure of the first does not
// prevent the second.
void start_workers(const std::shared_ptr<WorktreeStatusService>& service) {
  try {
    std::thread([service] {
      set_current_thread_name("worktree-status");
      run_worktree_status_worker(service);
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("worktree status: failed to start worker: ") + e.code().message());
  }
  try {
    std::thread([service] {
      set_current_thread_name("worktree-status-metadata");
      run_worktree_metadata_worker(service);
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("worktree status: failed to start metadata worker: ") + e.code().message());
  }
}

}  // namespace

// Shared ownership is required, not just convenient: registration calls shared_from_this to hand
// the service to its workers.
std::shared_ptr<WorktreeStatusService> new_worktree_status_service() {
  return std::make_shared<WorktreeStatusService>();
}

void set_worktree_change_sink(WorktreeStatusService& service, NotificationSink sink) {
  std::lock_guard lock(service.sink_lock);
  service.change_sink = std::move(sink);
}

void set_worktree_client_check(WorktreeStatusService& service, std::function<bool(const std::string&)> check) {
  std::lock_guard lock(service.check_lock);
  service.client_check = std::move(check);
}

// Keeps the time of the first unhandled change while last_change moves with each new one. The
// lower priority number wins, so a weaker cause cannot push back a pending urgent one. The caller
// holds the state lock.
void mark_dirty(WorktreeState& state, Instant now, uint8_t priority) {
  if (!state.dirty.since) {
    state.dirty.since = now;
    state.dirty.priority = priority;
  } else {
    state.dirty.priority = std::min(state.dirty.priority, priority);
  }
  state.dirty.last_change = now;
  // The cause is unknown here, so any narrower measurement already queued is widened to a full
  // one.
  state.dirty.head_only = false;
}

// The two times drive the metadata worker's settling delay: changes at 0 and 0.3 seconds make a
// read due at 0.8, and a steady stream still gets one at 5 seconds.
void mark_metadata_dirty(RegisteredRepository& repo, Instant now) {
  if (!repo.metadata_dirty.since) {
    repo.metadata_dirty.since = now;
    repo.metadata_dirty.priority = 3;
  }
  repo.metadata_dirty.last_change = now;
  repo.metadata_dirty.head_only = false;
}

// Tries the cheapest match first: the exact key, then the home-expanded path, then canonical
// paths, which need the disk. The result is the path as git lists it, since that is how worktree
// states are keyed.
std::optional<std::string> resolve_worktree_key(const RegisteredRepository& repo, const std::string& path) {
  if (repo.worktrees.count(path)) return path;
  std::string expanded = expand_home_path(path);
  if (repo.worktrees.count(expanded)) return expanded;
  if (!repo.metadata) return std::nullopt;
  std::optional<std::string> canonical = canonical_path_of(expanded);
  if (!canonical) return std::nullopt;
  for (const auto& wt : repo.metadata->worktrees)
    if (same_path(wt.canonical_path, *canonical)) return wt.path;
  return std::nullopt;
}

void schedule_worktree_refresh(RegisteredRepository& repo, const std::string& path, Instant now, uint8_t priority) {
  std::optional<std::string> key = resolve_worktree_key(repo, path);
  if (!key) return;
  auto it = repo.worktrees.find(*key);
  // Hints may name worktrees that are unknown or gone; those are dropped silently.
  if (it == repo.worktrees.end() || it->second.removed) return;
  mark_dirty(it->second, now, priority);
}

// Leaves at least 500 ms between publishes. With the last one at 10.0 seconds, a call at 10.2 is
// due at 10.5 and a call at 11 is due at once.
void schedule_publish(RegisteredRepository& repo, Instant now) {
  if (repo.subscriptions.empty()) return;
  Instant t = now;
  if (repo.last_published && *repo.last_published + std::chrono::milliseconds(500) > t)
    t = *repo.last_published + std::chrono::milliseconds(500);
  // An earlier pending time is kept, so repeated calls cannot keep postponing a publish.
  if (!repo.publish_due || t < *repo.publish_due) repo.publish_due = t;
}

std::optional<RepositoryParam> parse_repository_param(const std::string& text, std::string* error) {
  std::string trimmed = trim_git_text(text);
  std::string expanded = trimmed.empty() ? std::string() : expand_home_path(trimmed);
  if (expanded.empty()) {
    if (error) *error = "Missing repository path";
    return std::nullopt;
  }
  RepositoryParam out;
  out.registered_path = expanded;
  // Keyed by the resolved path, so a symlink and its target share one registration. A path that
  // does not resolve is keyed by its text.
  out.key = canonical_path_of(expanded).value_or(expanded);
  return out;
}

std::optional<std::string> register_worktree_repository(WorktreeStatusService& service, const std::string& text,
                                                        const std::optional<WorktreeStatusOptions>& options,
                                                        std::string* error) {
  std::optional<RepositoryParam> param = parse_repository_param(text, error);
  if (!param) return std::nullopt;
  bool already_started;
  {
    std::lock_guard lock(service.state_lock);
    // Read and set under one lock, so concurrent first registrations start the workers only once.
    already_started = service.workers_started;
    service.workers_started = true;
    Instant now = Clock::now();
    auto [it, inserted] = service.repositories.try_emplace(param->key);
    RegisteredRepository& repo = it->second;
    // Later registrations of the same key keep the first spelling, which is the path git commands
    // run in.
    if (inserted) repo.path = param->registered_path;
    repo.last_access = now;
    // An idle repository is skipped by the metadata worker, so on waking its watches, metadata and
    // measurements are all refreshed.
    if (repo.idle) {
      repo.idle = false;
      repo.watch_update_needed = true;
      repo.metadata_requested = true;
      for (auto& [path, state] : repo.worktrees)
        if (!state.removed) mark_dirty(state, now, 3);
    }
    // Omitted options leave the stored ones alone, and identical ones cause no extra work.
    if (options && *options != repo.options) {
      // This switch changes what a diff is measured against, so worktrees are queued at once.
      // Other option changes take effect through the metadata read requested below.
      if (options->compare_main_worktree_to_base != repo.options.compare_main_worktree_to_base)
        for (auto& [path, state] : repo.worktrees)
          if (!state.removed) mark_dirty(state, now, 3);
      repo.options = *options;
      repo.metadata_requested = true;
    }
  }
  // Runs after the lock is released, since the new threads take it themselves.
  if (!already_started) start_workers(service.shared_from_this());
  service.work_signal.notify_all();
  return param->key;
}

// Waits in two stages, first for metadata read after the request began, then, if asked, for diff
// measurements. Running out of time in the first is an error only when there is no older metadata
// to answer from; otherwise the answer is marked stale.
std::optional<Json> answer_worktree_status(WorktreeStatusService& service, const std::string& key,
                                           const WorktreeStatusOptions& options, bool include_diff_stats,
                                           std::chrono::milliseconds max_wait, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<Json> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  const Instant request_start = Clock::now();
  std::unique_lock lock(service.state_lock);
  RegisteredRepository* repo = find_repository(service, key);
  if (!repo) return fail("Repository is not registered");
  repo->metadata_requested = true;
  service.work_signal.notify_all();

  bool stale = false;
  const Instant topology_deadline = request_start + kTopologyWait;
  while (true) {
    repo = find_repository(service, key);
    if (!repo) return fail("Repository is not registered");
    // A read already running when the request arrived may have missed recent changes, so only one
    // that started at or after it counts.
    if (repo->metadata_read_start && *repo->metadata_read_start >= request_start) {
      stale = false;
      break;
    }
    // The error is stamped with the end of its read, which may have begun before this request.
    // While a request or read is still outstanding, the better answer may yet come, so waiting
    // goes on.
    if (repo->last_metadata_error && repo->last_metadata_error->first >= request_start &&
        !repo->metadata_requested && !repo->metadata_read_in_flight) {
      stale = true;
      if (!repo->metadata) return fail(repo->last_metadata_error->second);
      break;
    }
    if (Clock::now() >= topology_deadline) {
      stale = true;
      if (!repo->metadata) return fail("Timed out reading the repository's worktrees");
      break;
    }
    service.progress_signal.wait_until(lock, topology_deadline);
  }

  if (include_diff_stats && max_wait.count() > 0) {
    const Instant diff_deadline = request_start + max_wait;
    const Instant u = Clock::now();
    std::vector<std::string> waiting;
    for (auto& [path, state] : repo->worktrees) {
      if (state.removed) continue;
      // A measurement is already under way and nothing has changed since, so it is awaited instead
      // of queuing another.
      if (state.in_flight && !state.dirty.since) {
        waiting.push_back(path);
        continue;
      }
      // A clean worktree measured successfully within the last 30 seconds is used as it is and not
      // waited for.
      if (!state.dirty.since && state.measured_count > 0 && state.last_success && u - *state.last_success < kFreshEnough)
        continue;
      if (!state.dirty.since) {
        state.dirty.since = u;
        state.dirty.head_only = false;
      }
      state.dirty.last_change = u;
      // Zero is the lowest number possible, so a waiting client's worktrees keep it over the 1, 2
      // and 3 used elsewhere.
      state.dirty.priority = 0;
      waiting.push_back(path);
    }
    service.work_signal.notify_all();
    while (true) {
      repo = find_repository(service, key);
      if (!repo) return fail("Repository is not registered");
      bool done = true;
      for (const auto& path : waiting) {
        auto it = repo->worktrees.find(path);
        // A worktree that vanished during the wait will get no measurement, so it must not hold up
        // the answer.
        if (it == repo->worktrees.end()) continue;
        if (!it->second.last_measured || *it->second.last_measured < request_start) {
          done = false;
          break;
        }
      }
      // Running out of time here is no failure: the answer carries whatever results exist by then.
      if (done || Clock::now() >= diff_deadline) break;
      service.progress_signal.wait_until(lock, diff_deadline);
    }
  }

  repo = find_repository(service, key);
  if (!repo) return fail("Repository is not registered");
  if (!repo->metadata) return fail("Repository metadata is unavailable");
  // Holding a share keeps this snapshot alive after the lock is released, even if a newer read
  // replaces it. Everything else used below is copied for the same reason.
  std::shared_ptr<const RepositoryMetadata> metadata = repo->metadata;
  std::map<std::string, DiffStatsResult> diffs = collect_diff_results(*repo);
  // The stored main branch was detected with the registered options. A request with different
  // names needs its own detection, which may run git.
  bool same_names = options.stored_main_branch == repo->options.stored_main_branch &&
                    options.default_main_branch == repo->options.default_main_branch;
  bool compares_main = include_diff_stats && repo->options.compare_main_worktree_to_base;
  std::string repository_path = repo->path;
  lock.unlock();

  // git runs only after the lock is released.
  std::optional<std::string> main_branch;
  if (same_names)
    main_branch = metadata->main_branch;
  else
    main_branch = detect_base_branch(options.stored_main_branch, options.default_main_branch,
                                     metadata->main_worktree_branch, [&](const std::string& name) {
                                       return commit_exists(repository_path, *metadata, name);
                                     });

  Json document = worktree_status_to_json(*metadata, main_branch, diffs, include_diff_stats);
  document["comparesMainWorktreeToBase"] = compares_main;
  document["topologyStale"] = stale;
  return document;
}

// Returns false when the repository is not registered, in which case nothing is stored.
bool store_worktree_subscription(WorktreeStatusService& service, const std::string& key,
                                 const std::string& client_id, const std::string& repository_text,
                                 const std::optional<std::string>& current_worktree) {
  bool found = false;
  {
    std::lock_guard lock(service.state_lock);
    if (RegisteredRepository* repo = find_repository(service, key)) {
      found = true;
      // Subscribing again replaces the entry and clears its fingerprint, so the client counts as
      // having received nothing yet.
      repo->subscriptions[client_id] = Subscription{std::nullopt, repository_text};
      if (current_worktree) {
        repo->current_worktree = *current_worktree;
        schedule_worktree_refresh(*repo, *current_worktree, Clock::now(), 1);
      }
    }
  }
  service.work_signal.notify_all();
  return found;
}

void set_subscription_fingerprint(WorktreeStatusService& service, const std::string& key,
                                  const std::string& client_id, uint64_t fingerprint) {
  std::lock_guard lock(service.state_lock);
  if (RegisteredRepository* repo = find_repository(service, key)) {
    // A client that unsubscribed in the meantime is left out instead of being added back.
    auto it = repo->subscriptions.find(client_id);
    if (it != repo->subscriptions.end()) it->second.last_fingerprint = fingerprint;
  }
}

void apply_worktree_hint(WorktreeStatusService& service, const std::string& key, const WorktreeHint& hint) {
  {
    std::lock_guard lock(service.state_lock);
    if (RegisteredRepository* repo = find_repository(service, key)) {
      Instant now = Clock::now();
      // Only a real change forces a read. That read recomputes the worktree signatures, which
      // queues those whose target moved.
      if (hint.target_branches && *hint.target_branches != repo->options.target_branches) {
        repo->options.target_branches = *hint.target_branches;
        repo->metadata_requested = true;
      }
      if (hint.current_worktree) {
        // An unresolved path is kept as given, because the worktree may not have been listed yet.
        repo->current_worktree = resolve_worktree_key(*repo, *hint.current_worktree).value_or(*hint.current_worktree);
        schedule_worktree_refresh(*repo, *hint.current_worktree, now, 1);
      }
      // Ranks below the current worktree's 1. A path named in both keeps the 1, as the lower
      // number wins.
      for (const auto& path : hint.dirty_worktrees) schedule_worktree_refresh(*repo, path, now, 2);
    }
  }
  service.work_signal.notify_all();
}

// Ends only this client's subscription; the repository stays registered. Unknown keys and clients
// are ignored.
void remove_worktree_subscription(WorktreeStatusService& service, const std::string& key,
                                  const std::string& client_id) {
  std::lock_guard lock(service.state_lock);
  if (RegisteredRepository* repo = find_repository(service, key)) repo->subscriptions.erase(client_id);
}

}  // namespace qm::worktree_status
