// A change watcher on Linux inotify that any module may own.
//
// It watches paths either alone or with the whole tree below them (folders
// created or moved in later are picked up), pairs the two halves of a rename
// into one event, and reports every event on its own reader thread through
// the handler given at creation. Several watchers may live side by side; each
// has its own inotify descriptor and thread.
//
// Typical use (the worktree status service watches git metadata this way):
//
//   std::string error;
//   auto w = PlatformWatcher::create([](const WatcherMessage& m) { ... }, &error);
//   if (!w) { /* fall back to polling; `error` says why */ }
//   w->watch("/repo/.git/refs/heads", /*recursive=*/false, &error);
//   ...
//   w->unwatch("/repo/.git/refs/heads", &error);
//
// The handler runs on the reader thread with no lock of the watcher held, so
// it may call watch() and unwatch(); it must not destroy the watcher.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qm::watcher {

enum class EventKind { kAny, kAccess, kCreate, kModify, kRemove, kOther };
enum class ModifyKind { kAny, kData, kMetadata, kName, kOther };
enum class RenameMode { kAny, kTo, kFrom, kBoth, kOther };

struct WatchEvent {
  EventKind kind = EventKind::kAny;
  ModifyKind modify = ModifyKind::kAny;  // meaningful when kind is kModify
  RenameMode rename = RenameMode::kAny;  // meaningful when modify is kName
  // Paths are built from the watched path as given, so they share its form.
  // A rename with mode kBoth carries the old path, then the new one.
  std::vector<std::string> paths;
  // The kernel dropped events: whatever the receiver derives from events is
  // stale and must be recomputed. Carries no paths.
  bool needs_rescan = false;
};

// Either an event or a watcher error (a display text).
struct WatcherMessage {
  std::optional<WatchEvent> event;
  std::string error;
};

using WatchHandler = std::function<void(const WatcherMessage&)>;

class PlatformWatcher {
 public:
  // Starts the inotify descriptor and the reader thread. On failure returns
  // null with `error` holding the system's text.
  static std::unique_ptr<PlatformWatcher> create(WatchHandler handler, std::string* error = nullptr);
  ~PlatformWatcher();
  PlatformWatcher(const PlatformWatcher&) = delete;
  PlatformWatcher& operator=(const PlatformWatcher&) = delete;

  // Watches `path` (links followed for the path itself); with `recursive`
  // also every folder below it, without following links inside. Watching a
  // path again is a no-op, except that a recursive request widens a plain
  // one. Fails only when the path itself cannot be watched. Folders below it
  // that cannot be watched (the inotify watch limit, no permission) are
  // reported once on standard error and the rest stays watched.
  bool watch(const std::string& path, bool recursive, std::string* error = nullptr);
  // Stops watching `path` (as it was given to watch(), compared by
  // components). Folders still needed by another watched path stay watched.
  bool unwatch(const std::string& path, std::string* error = nullptr);

  // How many inotify watches are installed now.
  size_t watch_descriptor_count() const;

  struct Impl;

 private:
  explicit PlatformWatcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::watcher
