// The guarded state of the worktree status service, shared by the request
// threads, the two workers and the watcher's callback. Internal to the module.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "wire/notification_sink.h"
#include "worktree_status/metadata.h"
#include "worktree_status/options.h"
#include "worktree_status/service.h"

namespace qm::worktree_status {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

struct DirtyMark {
  std::optional<Instant> since;  // absent = clean
  Instant last_change{};
  bool head_only = false;
  uint8_t priority = 3;  // 0 a request waits, 1 front worktree, 2 app hint, 3 background
};

struct DiffStatsResult {
  enum class Kind { kNotMeasured, kUnavailable, kCounted };
  Kind kind = Kind::kNotMeasured;
  uint64_t additions = 0;
  uint64_t deletions = 0;
  bool operator==(const DiffStatsResult&) const = default;
  static DiffStatsResult unavailable() { return {Kind::kUnavailable, 0, 0}; }
  static DiffStatsResult counted(uint64_t a, uint64_t d) { return {Kind::kCounted, a, d}; }
};

struct WorktreeState {
  DiffStatsResult diff;
  DirtyMark dirty;
  std::optional<Instant> last_measured;
  std::optional<Instant> last_success;
  std::optional<Instant> retry_not_before;
  uint64_t measured_count = 0;
  uint32_t failures = 0;
  uint32_t unchanged_streak = 0;
  uint32_t busy_streak = 0;  // consecutive busy results; spaces out the retries
  bool in_flight = false;
  bool removed = false;
  std::optional<uint64_t> metadata_signature;
};

struct Subscription {
  std::optional<uint64_t> last_fingerprint;
  std::string repository_text;
};

using WatchedPath = std::pair<std::string, bool>;  // (path, recursive)

struct RegisteredRepository {
  std::string path;
  WorktreeStatusOptions options;
  std::optional<std::string> current_worktree;
  std::shared_ptr<const RepositoryMetadata> metadata;
  bool metadata_requested = true;
  bool metadata_read_in_flight = false;
  std::optional<Instant> metadata_read_start;
  std::optional<Instant> last_metadata_read;
  uint32_t metadata_failure_count = 0;
  std::optional<Instant> metadata_retry_not_before;
  std::optional<std::pair<Instant, std::string>> last_metadata_error;
  DirtyMark metadata_dirty;
  std::map<std::string, WorktreeState> worktrees;
  std::map<std::string, Subscription> subscriptions;
  std::optional<Instant> publish_due;
  std::optional<Instant> last_published;
  bool last_stale = false;
  Instant last_access{};
  bool idle = false;
  bool watch_update_needed = false;
  std::set<WatchedPath> watched_paths;
  // Event routing, filled by each metadata read.
  std::optional<std::string> git_dir;
  std::optional<std::string> main_worktree_key;
  std::vector<std::pair<std::string, std::string>> worktree_roots;  // (root, worktree key), longest first
  std::map<std::string, std::string> worktree_keys_by_admin_name;
};

using WorktreeClientCheck = std::function<bool(const std::string& client_id)>;

class FsWatchBackend;  // the status worker's file watching (its own file)

struct WatcherState {
  std::shared_ptr<FsWatchBackend> backend;
  bool unavailable = false;
  std::map<WatchedPath, uint32_t> counts;
};

class WorktreeStatusService : public std::enable_shared_from_this<WorktreeStatusService> {
 public:
  std::mutex state_lock;
  std::map<std::string, RegisteredRepository> repositories;
  bool workers_started = false;
  std::optional<Instant> last_housekeeping;
  std::optional<Instant> last_periodic_check;
  bool overloaded = false;
  std::condition_variable work_signal;
  std::condition_variable progress_signal;

  std::mutex sink_lock;
  std::optional<NotificationSink> change_sink;
  std::mutex check_lock;
  std::optional<WorktreeClientCheck> client_check;
  std::mutex watcher_lock;
  WatcherState watcher;
};

// Common step of every dirty marking.
void mark_dirty(WorktreeState& state, Instant now, uint8_t priority);
void mark_metadata_dirty(RegisteredRepository& repo, Instant now);
void schedule_worktree_refresh(RegisteredRepository& repo, const std::string& path, Instant now, uint8_t priority);
std::optional<std::string> resolve_worktree_key(const RegisteredRepository& repo, const std::string& path);
void schedule_publish(RegisteredRepository& repo, Instant now);

// A batch of file events from the service's watcher: marks the worktrees and
// metadata the paths concern.
void note_worktree_fs_paths(WorktreeStatusService& service, const std::vector<std::string>& paths, bool needs_rescan);

// Thread bodies; never return.
void run_worktree_status_worker(std::shared_ptr<WorktreeStatusService> service);
void run_worktree_metadata_worker(std::shared_ptr<WorktreeStatusService> service);

}  // namespace qm::worktree_status
