/*
 * Takes watch requests from clients and hands each client the file changes under its paths in
 * batches. While running, watch_path and unwatch_path queue requests for one thread, which updates
 * the platform watcher and the watch set; before that, callers edit the set directly. Changes
 * travel from the platform's reader thread through the events channel to a second thread, which
 * turns them into records, matches them against the watch set and calls the sink. The set is
 * shared by these threads under watches_lock_.
 */
#include "watcher/file_watcher.h"

#include <sys/stat.h>

#include <set>

#include "base/encoding.h"
#include "base/paths.h"
#include "watcher/diagnostics.h"
#include "watcher/watch_paths.h"

namespace qm::watcher {

namespace {

bool is_dir_now(const std::string& path) {
  // lstat does not follow links, so a link to a folder counts as no folder. A path that is already
  // gone gives false, which is the usual case for a deleted folder.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string change_type(const WatchEvent& e) {
  switch (e.kind) {
    case EventKind::kAccess: return "accessed";
    case EventKind::kCreate: return "created";
    // A modify event covers renames as well as data and metadata changes; just the name kind
    // becomes "renamed".
    case EventKind::kModify: return e.modify == ModifyKind::kName ? "renamed" : "modified";
    case EventKind::kRemove: return "deleted";
    case EventKind::kAny:
    case EventKind::kOther: break;
  }
  return "other";
}

}  // namespace

Json to_json(const FsChangeEvent& event) {
  Json j = Json::object();
  j["type"] = event.type;
  // File names can hold arbitrary bytes, so both paths are converted before they enter the JSON
  // text. A record without an old path carries an explicit null for it.
  j["path"] = to_valid_utf8(event.path);
  j["isDir"] = event.is_dir;
  j["oldPath"] = event.old_path ? Json(to_valid_utf8(*event.old_path)) : Json(nullptr);
  return j;
}

std::vector<FsChangeEvent> fs_change_records(const WatchEvent& e) {
  std::vector<FsChangeEvent> out;
  const std::string type = change_type(e);
  // A rename with both ends known becomes one record under the new path: paths {/a/x, /a/y} give
  // path /a/y with oldPath /a/x. Half renames fall through to the loop below and have no old path.
  if (e.kind == EventKind::kModify && e.modify == ModifyKind::kName && e.rename == RenameMode::kBoth &&
      e.paths.size() >= 2) {
    out.push_back(FsChangeEvent{type, e.paths[1], is_dir_now(e.paths[1]), e.paths[0]});
    return out;
  }
  // An event without paths, such as the rescan notice after a queue overflow, gives no records.
  for (const auto& p : e.paths) out.push_back(FsChangeEvent{type, p, is_dir_now(p), std::nullopt});
  return out;
}

// Entries are compared by equal path, so a recursive watch on /a does not spare a request for
// /a/b. With a plain entry on /a, a plain request for /a needs nothing new, but a recursive one
// does.
bool path_needs_new_watch(const WatchSet& watches, const std::string& path, bool recursive) {
  bool any = false;
  bool any_recursive = false;
  for (const auto& [id, entry] : watches) {
    if (!same_path(entry.path, path)) continue;
    any = true;
    any_recursive = any_recursive || entry.recursive;
  }
  return !any || (recursive && !any_recursive);
}

bool is_path_unwatched(const WatchSet& watches, const std::string& path) {
  for (const auto& [id, entry] : watches) {
    if (same_path(entry.path, path)) return false;
  }
  return true;
}

bool watch_entry_matches(const WatchEntry& entry, const std::string& path) {
  // A plain watch on /a matches /a and /a/x but not /a/x/y, whose parent is /a/x. A recursive one
  // matches all three.
  if (entry.recursive) return path_starts_with(path, entry.path);
  return same_path(path, entry.path) || same_path(normalized_parent(path), entry.path);
}

std::shared_ptr<FileWatcher> new_file_watcher() { return std::make_shared<FileWatcher>(); }

FileWatcher::~FileWatcher() {
  // The order matters: joining the request thread destroys the platform watcher it owns, which
  // stops the reader that sends into the events channel. After that the events channel can be
  // closed and its thread joined.
  std::shared_ptr<Channel<WatchRequest>> requests;
  {
    std::lock_guard<std::mutex> g(requests_lock_);
    requests = requests_;
  }
  if (requests) requests->close();
  if (request_thread_.joinable()) request_thread_.join();
  std::shared_ptr<Channel<WatcherMessage>> events;
  {
    std::lock_guard<std::mutex> g(events_lock_);
    events = events_;
  }
  if (events) events->close();
  if (event_thread_.joinable()) event_thread_.join();
}

bool start_watcher(FileWatcher& w, NotificationSink sink) {
  // Held until both threads exist, so a second call finds requests_ set and a concurrent
  // watch_path waits for the outcome. On failure requests_ stays null and a later call may try
  // again.
  std::lock_guard<std::mutex> g(w.requests_lock_);
  if (w.requests_) return true;
  auto events = std::make_shared<Channel<WatcherMessage>>();
  auto requests = std::make_shared<Channel<WatchRequest>>();
  std::string error;
  // The handler runs on the platform's reader thread and holds its own share of the channel, so it
  // does not depend on this object's fields.
  auto platform = PlatformWatcher::create([events](const WatcherMessage& m) { events->send(m); }, &error);
  if (!platform) {
    write_diagnostic_line("Failed to create file watcher: " + error);
    return false;
  }
  w.requests_ = requests;
  {
    std::lock_guard<std::mutex> eg(w.events_lock_);
    w.events_ = events;
  }
  // Both threads refer to `w` by reference, which holds because its destructor joins them. The
  // platform watcher moves into the request thread and ends with it.
  w.request_thread_ = std::thread(
      [&w, requests, p = std::move(platform)]() mutable { w.run_watch_requests(std::move(p), requests); });
  w.event_thread_ = std::thread([&w, events, sink = std::move(sink)] { w.forward_fs_events(events, sink); });
  return true;
}

Result<AddedWatch> FileWatcher::watch_path(const WatchSpec& spec, const std::string& client_id) {
  const std::string path = expand_home_path(spec.path);
  const bool recursive = spec.recursive;
  const std::string watch_id = new_uuid_v4();
  struct stat st;
  // stat follows links, so a dangling link is refused here. Later failures of the platform watch
  // reach the log, not the caller.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) {
    return Result<AddedWatch>::failure("Path does not exist: " + path);
  }
  {
    std::lock_guard<std::mutex> g(requests_lock_);
    // Success here means the request was queued; the entry appears in the set once the request
    // thread has handled it.
    if (requests_) {
      WatchRequest r{WatchRequest::Kind::kWatch, watch_id, path, client_id, recursive};
      if (!requests_->send(std::move(r))) return Result<AddedWatch>::failure("sending on a closed channel");
      return AddedWatch{watch_id, path};
    }
  }
  {
    std::lock_guard<std::mutex> g(watches_lock_);
    watches_[watch_id] = WatchEntry{path, client_id, recursive};
  }
  return AddedWatch{watch_id, path};
}

void FileWatcher::unwatch_path(const std::string& watch_id) {
  {
    std::lock_guard<std::mutex> g(requests_lock_);
    if (requests_) {
      requests_->send(WatchRequest{WatchRequest::Kind::kUnwatch, watch_id, {}, {}, false});
      return;
    }
  }
  std::lock_guard<std::mutex> g(watches_lock_);
  watches_.erase(watch_id);
}

WatchSet FileWatcher::watches_snapshot() const {
  std::lock_guard<std::mutex> g(watches_lock_);
  return watches_;
}

void FileWatcher::run_watch_requests(std::unique_ptr<PlatformWatcher> platform,
                                     std::shared_ptr<Channel<WatchRequest>> requests) {
  while (auto r = requests->receive()) {
    if (r->kind == WatchRequest::Kind::kWatch) {
      bool needed;
      {
        // Need is computed before the new entry is stored, or the entry would count as existing
        // cover. The lock is not held during platform->watch, which may walk a large tree while
        // the event thread needs the set.
        std::lock_guard<std::mutex> g(watches_lock_);
        needed = path_needs_new_watch(watches_, r->path, r->recursive);
      }
      if (needed && !platform->watch(r->path, r->recursive)) {
        write_diagnostic_line("Failed to watch " + r->path);
      }
      std::lock_guard<std::mutex> g(watches_lock_);
      // Stored even when the platform watch failed: the client already holds this id, and an
      // unwatch looks it up here.
      watches_[r->watch_id] = WatchEntry{r->path, r->client_id, r->recursive};
      continue;
    }
    std::optional<WatchEntry> removed;
    bool unwatched = false;
    {
      std::lock_guard<std::mutex> g(watches_lock_);
      auto it = watches_.find(r->watch_id);
      if (it == watches_.end()) continue;
      removed = std::move(it->second);
      watches_.erase(it);
      // Checked after the erase, so the removed entry does not count. With two entries on /a,
      // removing the first keeps the platform watch and removing the second drops it.
      unwatched = is_path_unwatched(watches_, removed->path);
    }
    if (unwatched && !platform->unwatch(removed->path)) {
      write_diagnostic_line("Failed to unwatch " + removed->path);
    }
  }
  // `platform` goes here, which stops its reader thread.
}

std::vector<std::string> FileWatcher::clients_matching(const std::string& path) const {
  // The set gives a client with several matching watches one copy of the record.
  std::set<std::string> ids;
  std::lock_guard<std::mutex> g(watches_lock_);
  for (const auto& [id, entry] : watches_) {
    if (watch_entry_matches(entry, path)) ids.insert(entry.client_id);
  }
  return {ids.begin(), ids.end()};
}

void FileWatcher::forward_fs_events(std::shared_ptr<Channel<WatcherMessage>> events, NotificationSink sink) {
  using Clock = std::chrono::steady_clock;
  std::map<std::string, Json> pending;  // client id -> array of records
  auto last_flush = Clock::now();
  for (;;) {
    bool closed = false;
    // The bounded wait lets the flush check below run in quiet times too. A change 99 ms after the
    // last flush is held back, then goes out when the next wait of up to 50 ms ends.
    auto message = events->receive_until(Clock::now() + kEventWait, &closed);
    if (closed) return;
    if (message && message->event) {
      for (const auto& record : fs_change_records(*message->event)) {
        auto clients = clients_matching(record.path);
        if (clients.empty()) continue;
        Json j = to_json(record);
        for (const auto& id : clients) {
          auto& list = pending[id];
          if (list.is_null()) list = Json::array();
          list.push_back(j);
        }
      }
    } else if (message) {
      write_diagnostic_line("Watch error: " + message->error);
    }
    if (!pending.empty() && Clock::now() - last_flush >= kFlushInterval) {
      auto batches = std::move(pending);
      // A moved-from map has no guaranteed content, so it is emptied explicitly before reuse.
      pending.clear();
      for (auto& [client_id, list] : batches) {
        if (sink) sink(client_id, Json{{"events", std::move(list)}});
      }
      last_flush = Clock::now();
    }
  }
}

}  // namespace qm::watcher
