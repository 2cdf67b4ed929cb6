// Client watches on paths of this host, delivered as batched `fs/changed`
// notifications.
//
// One FileWatcher lives in ServerState. `start_watcher` gives it a request
// thread (the only user of the inotify watcher's watch and unwatch) and an
// event thread (matches each change against the watch set and flushes one
// batch per client at most every 100 ms). Until it is started, or when the
// inotify watcher cannot be created, watches are only recorded.
//
// Other modules that need change events for themselves (the worktree status
// service, for example) own a PlatformWatcher from "watcher/platform_watcher.h"
// instead: it takes a handler at creation and watch/unwatch calls, and does
// not touch the client watch set.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "wire/notification_sink.h"
#include "base/channel.h"
#include "watcher/platform_watcher.h"

namespace qm::watcher {

struct WatchEntry {
  std::string path;  // as requested, after home expansion
  std::string client_id;
  bool recursive = false;
};

// What a client asks to watch.
struct WatchSpec {
  std::string path;  // as requested; a leading "~" is expanded to the home folder
  bool recursive = false;
};

// A watch that was added: its id and the path it watches.
struct AddedWatch {
  std::string watch_id;
  std::string path;  // after home expansion
};

// Keyed by watch id.
using WatchSet = std::map<std::string, WatchEntry>;

struct WatchRequest {
  enum class Kind { kWatch, kUnwatch };
  Kind kind = Kind::kWatch;
  std::string watch_id;
  std::string path;       // kWatch only
  std::string client_id;  // kWatch only
  bool recursive = false;  // kWatch only
};

// One record of an `fs/changed` notification.
struct FsChangeEvent {
  std::string type;  // "created", "deleted", "modified", "renamed", "accessed" or "other"
  std::string path;
  bool is_dir = false;
  std::optional<std::string> old_path;
};

Json to_json(const FsChangeEvent& event);

// The records one watcher event gives; `isDir` is read now from each path.
std::vector<FsChangeEvent> fs_change_records(const WatchEvent& event);

// True when no entry has this path, or a recursive watch is asked and no
// recursive entry has it.
bool path_needs_new_watch(const WatchSet& watches, const std::string& path, bool recursive);
// True when no entry has this path.
bool is_path_unwatched(const WatchSet& watches, const std::string& path);
// Whether a change at `path` concerns this watch.
bool watch_entry_matches(const WatchEntry& entry, const std::string& path);

// The flush rhythm of the event thread.
inline constexpr std::chrono::milliseconds kFlushInterval{100};
inline constexpr std::chrono::milliseconds kEventWait{50};

class FileWatcher {
 public:
  FileWatcher() = default;
  // Stops both threads (pending batches are dropped).
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Adds a watch of `client_id`. Fails with "Path does not exist: <path>"
  // when the path is empty or cannot be stat-ed.
  Result<AddedWatch> watch_path(const WatchSpec& spec, const std::string& client_id);
  // Removes the watch; an unknown id is no error.
  void unwatch_path(const std::string& watch_id);

  // A copy of the watch set.
  WatchSet watches_snapshot() const;

 private:
  friend bool start_watcher(FileWatcher& watcher, NotificationSink sink);
  void run_watch_requests(std::unique_ptr<PlatformWatcher> platform,
                          std::shared_ptr<Channel<WatchRequest>> requests);
  void forward_fs_events(std::shared_ptr<Channel<WatcherMessage>> events, NotificationSink sink);
  std::vector<std::string> clients_matching(const std::string& path) const;

  mutable std::mutex watches_lock_;
  WatchSet watches_;
  std::mutex requests_lock_;
  std::shared_ptr<Channel<WatchRequest>> requests_;
  std::mutex events_lock_;
  std::shared_ptr<Channel<WatcherMessage>> events_;
  std::thread request_thread_;
  std::thread event_thread_;
};

// Creates the FileWatcher held by ServerState (not started).
std::shared_ptr<FileWatcher> new_file_watcher();

// Starts the watcher's threads with the `fs/changed` sink, which receives a
// client id and params {"events": [FsChangeEvent...]}. Called once at
// start-up; does nothing when already started. Answers whether it runs.
bool start_watcher(FileWatcher& watcher, NotificationSink sink);

}  // namespace qm::watcher
