/*
 * Keeps inotify watches for a set of root paths and turns the kernel's events into WatchEvents
 * with full paths. watch and unwatch edit two tables that point at each other, roots to
 * descriptors and descriptors to roots, under one lock. A reader thread polls, translates events
 * under that lock, extends or trims the watched trees as folders come and go, and calls the
 * handler after releasing it. The first half of a rename is held until its partner, another event
 * or a short timeout arrives.
 */
#include "watcher/platform_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/log.h"
#include "base/paths.h"
#include "watcher/diagnostics.h"
#include "watcher/watch_paths.h"

namespace qm::watcher {

namespace {

// Reads, opens and closes are left out and give no events. Both places that add a watch use this
// same set, because adding an already watched inode again replaces its mask.
constexpr uint32_t kEventMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

// How long the second half of a rename may lag behind the first before the
// first is reported alone (the entry moved out of every watched folder).
constexpr int kRenamePairWaitMs = 5;

WatchEvent make_event(EventKind kind, std::vector<std::string> paths,
                      ModifyKind modify = ModifyKind::kAny, RenameMode rename = RenameMode::kAny) {
  WatchEvent e;
  e.kind = kind;
  e.modify = modify;
  e.rename = rename;
  e.paths = std::move(paths);
  return e;
}

bool entry_is_dir(int dir_fd, const struct dirent* d) {
  if (d->d_type == DT_DIR) return true;
  // Some file systems do not fill in the entry type and report DT_UNKNOWN; those need a stat.
  // Links are not followed, so a link to a folder is no folder here.
  if (d->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dir_fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct PlatformWatcher::Impl {
  // One path passed to watch, keyed by its normalized form. `wds` holds its own descriptor and,
  // when recursive, those of the folders below. `own_wd` is -1 once the kernel has dropped the
  // root's own descriptor, which lets a later watch call add it again.
  struct Root {
    bool recursive = false;
    int own_wd = -1;
    std::set<int> wds;
  };
  // One kernel descriptor and the path its events are reported under. Overlapping roots share it,
  // and it is released when its last holder leaves.
  struct Watched {
    std::string path;
    std::set<std::string> holders;  // keys of `roots`
  };
  // The first half of a rename; the second half carries the same cookie.
  struct PendingMove {
    uint32_t cookie = 0;
    std::string path;
    bool is_dir = false;
  };
  // What one tree walk could not watch, reported once per walk.
  struct WalkFailures {
    size_t count = 0;
    std::string first_path;
    int first_errno = 0;
  };

  WatchHandler handler;
  int fd = -1;
  int wake_fd = -1;
  std::thread reader;

  // Guards the two tables and pending_move, which the reader thread and callers of watch and
  // unwatch would otherwise touch at once.
  mutable std::mutex lock;
  std::map<std::string, Root> roots;
  std::unordered_map<int, Watched> watched;
  std::optional<PendingMove> pending_move;

  ~Impl() {
    // Writing to the eventfd wakes the poll in run. The join must come before the closes, or the
    // reader could use a closed descriptor. If creation failed before the thread started, just the
    // descriptors already opened are closed.
    if (reader.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      reader.join();
    }
    if (fd >= 0) ::close(fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // ---- table upkeep (lock held) ----

  void attach(int wd, const std::string& path, const std::string& root_key) {
    // inotify returns the same descriptor for an inode it already watches, so this may find an
    // existing entry and merely add a holder.
    auto& w = watched[wd];
    w.path = path;  // a moved folder keeps its descriptor under its new path
    w.holders.insert(root_key);
    roots[root_key].wds.insert(wd);
  }

  void detach(int wd, const std::string& root_key) {
    auto it = watched.find(wd);
    if (it == watched.end()) return;
    it->second.holders.erase(root_key);
    auto r = roots.find(root_key);
    if (r != roots.end()) r->second.wds.erase(wd);
    // Removing the watch makes the kernel queue an IN_IGNORED event; by the time it is handled the
    // entry is gone and forget does nothing.
    if (it->second.holders.empty()) {
      ::inotify_rm_watch(fd, wd);
      watched.erase(it);
    }
  }

  // The kernel dropped the descriptor (deleted, unmounted or removed by us).
  void forget(int wd) {
    auto it = watched.find(wd);
    if (it == watched.end()) return;
    for (const auto& key : it->second.holders) {
      auto r = roots.find(key);
      if (r == roots.end()) continue;
      r->second.wds.erase(wd);
      // The root itself stays in the table without a live descriptor, so watch can revive it and
      // unwatch still finds it.
      if (r->second.own_wd == wd) r->second.own_wd = -1;
    }
    watched.erase(it);
  }

  bool is_own_wd_of_a_root(int wd) const {
    auto it = watched.find(wd);
    if (it == watched.end()) return false;
    for (const auto& key : it->second.holders) {
      auto r = roots.find(key);
      if (r != roots.end() && r->second.own_wd == wd) return true;
    }
    return false;
  }

  // The roots that must extend their cover to a folder appearing under this descriptor; plain
  // roots have no interest in deeper levels.
  std::vector<std::string> recursive_holders(int wd) const {
    std::vector<std::string> out;
    auto it = watched.find(wd);
    if (it == watched.end()) return out;
    for (const auto& key : it->second.holders) {
      auto r = roots.find(key);
      if (r != roots.end() && r->second.recursive) out.push_back(key);
    }
    return out;
  }

  // Watches every folder below `top` (and `top` itself unless it is already
  // watched by the caller) for the given roots. With `emit_creates` every
  // entry found is reported as created: a folder that just appeared may have
  // been filled before its watch existed.
  void add_tree(const std::string& top, bool watch_top, const std::vector<std::string>& root_keys,
                bool emit_creates, std::vector<WatcherMessage>& out, WalkFailures& failures) {
    // An explicit stack keeps deep trees from using up the call stack.
    std::vector<std::string> stack{top};
    bool first = true;
    while (!stack.empty()) {
      std::string dir = std::move(stack.back());
      stack.pop_back();
      if (!first || watch_top) {
        // The watch is set before the folder is read, so an entry made meanwhile is seen by the
        // listing, by an event, or by both. IN_DONT_FOLLOW with IN_ONLYDIR refuses a folder that
        // was swapped for a link.
        int wd = ::inotify_add_watch(fd, dir.c_str(), kEventMask | IN_ONLYDIR | IN_DONT_FOLLOW);
        if (wd < 0) {
          // A folder that cannot be watched is counted and its subtree skipped, while the rest of
          // the walk goes on. The first failure stands for all of them in the report.
          if (failures.count++ == 0) {
            failures.first_path = dir;
            failures.first_errno = errno;
          }
          first = false;
          continue;
        }
        for (const auto& key : root_keys) attach(wd, dir, key);
      }
      // The top of a tree may be a link the caller asked for; below it links
      // are never followed, so a link cycle cannot make the walk endless.
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW));
      first = false;
      // A folder that has vanished or cannot be read keeps the watch just set, but nothing below
      // it is visited.
      if (dfd < 0) continue;
      DIR* d = ::fdopendir(dfd);
      if (!d) {
        ::close(dfd);
        continue;
      }
      while (struct dirent* ent = ::readdir(d)) {
        std::string_view name = ent->d_name;
        if (name == "." || name == "..") continue;
        std::string child = join_path(dir, name);
        // An entry made after the watch was set can also have its own event queued, so a listener
        // may get two creates for one path.
        if (emit_creates) {
          WatcherMessage m;
          m.event = make_event(EventKind::kCreate, {child});
          out.push_back(std::move(m));
        }
        if (entry_is_dir(dfd, ent)) stack.push_back(std::move(child));
      }
      ::closedir(d);
    }
  }

  static void report_failures(const std::string& top, const WalkFailures& f) {
    if (f.count == 0) return;
    // ENOSPC normally reads as a full disk, but inotify_add_watch returns it for exhausted
    // watches, hence the separate text.
    std::string why = f.first_errno == ENOSPC
                          ? "the inotify watch limit is reached (fs.inotify.max_user_watches)"
                          : os_error_text(f.first_errno);
    write_diagnostic_line("Failed to watch " + std::to_string(f.count) + " folder(s) below " + top +
                          " (first: " + f.first_path + "): " + why +
                          "; changes there are not reported, the rest stays watched");
  }

  // An entry left every watched folder: the descriptors of the tree it took
  // along would report under a stale path, so recursive roots let go of them.
  void drop_tree(const std::string& path) {
    // Collected first, because releasing a descriptor can erase it from the table being walked. A
    // descriptor that is a root's own stays with that root.
    std::vector<int> below;
    for (const auto& [wd, w] : watched) {
      if (path_starts_with(w.path, path)) below.push_back(wd);
    }
    for (int wd : below) release_recursive_holders(wd, [](const std::string&) { return false; });
  }

  template <typename KeepIf>
  void release_recursive_holders(int wd, KeepIf keep_if) {
    auto it = watched.find(wd);
    if (it == watched.end()) return;
    // Keys are gathered before any detach, since detach changes the holders and may erase the
    // entry. A root's own descriptor and plain roots are passed over: they were asked for by path,
    // not reached by a walk.
    std::vector<std::string> drop;
    for (const auto& key : it->second.holders) {
      auto r = roots.find(key);
      if (r == roots.end()) continue;
      if (r->second.own_wd == wd || !r->second.recursive) continue;
      if (!keep_if(key)) drop.push_back(key);
    }
    for (const auto& key : drop) detach(wd, key);
  }

  // A folder moved within the watched folders: its descriptors now report
  // under the new path, roots that no longer contain it let go, and roots
  // that contain its new place watch whatever of it they did not yet.
  void move_tree(const std::string& from, const std::string& to, int dest_wd,
                 std::vector<WatcherMessage>& out) {
    const std::string from_n = normalize_watch_path(from);
    std::vector<int> moved;
    for (auto& [wd, w] : watched) {
      if (!path_starts_with(w.path, from)) continue;
      // Moving /a/x to /b/y turns a descriptor path /a/x/z into /b/y/z: the rest "/z" is kept and
      // put after the new top.
      std::string rest = normalize_watch_path(w.path).substr(from_n.size());
      w.path = to + rest;
      moved.push_back(wd);
    }
    for (int wd : moved) {
      // In that example a recursive root /a lets go of the descriptor, while a root that contains
      // /b/y keeps it. The lookup by `wd` holds because the test runs before any detach.
      release_recursive_holders(wd, [&](const std::string& key) {
        return path_starts_with(watched.at(wd).path, key);
      });
    }
    // Folders already watched return their old descriptors and just gain holders. No creates are
    // emitted, since the rename event already tells of the move.
    auto holders = recursive_holders(dest_wd);
    if (!holders.empty()) {
      WalkFailures failures;
      add_tree(to, true, holders, false, out, failures);
      report_failures(to, failures);
    }
  }

  void flush_pending_move(std::vector<WatcherMessage>& out) {
    // No partner came, so the entry is reported as moved away. For a folder, the descriptors below
    // its old path are then released.
    if (!pending_move) return;
    WatcherMessage m;
    m.event = make_event(EventKind::kModify, {pending_move->path}, ModifyKind::kName, RenameMode::kFrom);
    out.push_back(std::move(m));
    if (pending_move->is_dir) drop_tree(pending_move->path);
    pending_move.reset();
  }

  void push(std::vector<WatcherMessage>& out, WatchEvent e) {
    WatcherMessage m;
    m.event = std::move(e);
    out.push_back(std::move(m));
  }

  void handle(const struct inotify_event* ev, std::vector<WatcherMessage>& out) {
    // This event belongs to no descriptor, so it is handled before the table lookup. It yields an
    // error text and a pathless event that asks for a rescan.
    if (ev->mask & IN_Q_OVERFLOW) {
      flush_pending_move(out);
      WatcherMessage err;
      err.error = "the inotify event queue overflowed; some changes were lost";
      out.push_back(std::move(err));
      WatchEvent e;
      e.kind = EventKind::kOther;
      e.needs_rescan = true;
      push(out, std::move(e));
      return;
    }
    auto it = watched.find(ev->wd);
    if (ev->mask & IN_IGNORED) {
      forget(ev->wd);
      return;
    }
    // Events queued before a descriptor was released can still arrive and are dropped here.
    if (it == watched.end()) return;
    const std::string base = it->second.path;
    // An event about the watched item itself has no name. Otherwise the name is padded with zero
    // bytes, so it is read up to the first zero and not by `len`.
    const std::string path = ev->len > 0 && ev->name[0] ? join_path(base, ev->name) : base;
    const bool is_dir = (ev->mask & IN_ISDIR) != 0;

    if (ev->mask & IN_MOVED_TO) {
      // Equal cookies join the halves: a move from /a/x followed by a move to /a/y becomes one
      // rename with both paths, old one first.
      if (pending_move && pending_move->cookie == ev->cookie) {
        PendingMove from = std::move(*pending_move);
        pending_move.reset();
        push(out, make_event(EventKind::kModify, {from.path, path}, ModifyKind::kName, RenameMode::kBoth));
        if (from.is_dir) move_tree(from.path, path, ev->wd, out);
        return;
      }
      // The entry came from a place that is not watched, or its first half was already reported.
      // An unrelated held half goes out first to keep the order of events.
      flush_pending_move(out);
      push(out, make_event(EventKind::kModify, {path}, ModifyKind::kName, RenameMode::kTo));
      if (is_dir) add_new_dir(ev->wd, path, out);
      return;
    }
    flush_pending_move(out);
    if (ev->mask & IN_MOVED_FROM) {
      // Nothing is reported yet; run now polls with a short timeout so that a lone half is not
      // held for long.
      pending_move = PendingMove{ev->cookie, path, is_dir};
      return;
    }
    if (ev->mask & IN_CREATE) {
      // The folder's own create goes out before the walk adds those of its contents, so parents
      // precede children.
      push(out, make_event(EventKind::kCreate, {path}));
      if (is_dir) add_new_dir(ev->wd, path, out);
      return;
    }
    if (ev->mask & IN_DELETE) {
      push(out, make_event(EventKind::kRemove, {path}));
      return;
    }
    if (ev->mask & IN_MODIFY) {
      push(out, make_event(EventKind::kModify, {path}, ModifyKind::kData));
      return;
    }
    if (ev->mask & IN_ATTRIB) {
      push(out, make_event(EventKind::kModify, {path}, ModifyKind::kMetadata));
      return;
    }
    // A folder's own deletion or move is already reported by its parent's
    // watch, except for a watched path itself, whose parent may be unwatched.
    if ((ev->mask & IN_DELETE_SELF) && is_own_wd_of_a_root(ev->wd)) {
      push(out, make_event(EventKind::kRemove, {path}));
      return;
    }
    if ((ev->mask & IN_MOVE_SELF) && is_own_wd_of_a_root(ev->wd)) {
      push(out, make_event(EventKind::kModify, {path}, ModifyKind::kName, RenameMode::kFrom));
    }
  }

  void add_new_dir(int parent_wd, const std::string& path, std::vector<WatcherMessage>& out) {
    auto holders = recursive_holders(parent_wd);
    if (holders.empty()) return;
    WalkFailures failures;
    add_tree(path, true, holders, true, out, failures);
    report_failures(path, failures);
  }

  void deliver(std::vector<WatcherMessage>& out) {
    // The lock is not held here, so a handler may call watch or unwatch without blocking on
    // itself.
    for (const auto& m : out) handler(m);
    out.clear();
  }

  void run() {
    // The buffer is read as inotify_event records and must have their alignment.
    alignas(struct inotify_event) char buf[65536];
    std::vector<WatcherMessage> out;
    for (;;) {
      bool waiting_for_pair;
      {
        std::lock_guard<std::mutex> g(lock);
        waiting_for_pair = pending_move.has_value();
      }
      struct pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // With a rename half held the wait lasts at most 5 ms; otherwise it blocks until an event or
      // the wake-up.
      int n = ::poll(fds, 2, waiting_for_pair ? kRenamePairWaitMs : -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Tested before reading, so a stop takes effect at once and events still in the kernel queue
      // are not delivered.
      if (fds[1].revents) return;
      if (n == 0) {
        {
          std::lock_guard<std::mutex> g(lock);
          flush_pending_move(out);
        }
        deliver(out);
        continue;
      }
      ssize_t len = ::read(fd, buf, sizeof buf);
      if (len < 0) {
        // The descriptor is non-blocking, so a read with nothing to give returns EAGAIN and the
        // loop polls again.
        if (errno == EINTR || errno == EAGAIN) continue;
        WatcherMessage err;
        err.error = "reading inotify events failed: " + os_error_text(errno);
        handler(err);
        return;
      }
      {
        std::lock_guard<std::mutex> g(lock);
        for (ssize_t off = 0; off < len;) {
          auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
          handle(ev, out);
          // Records vary in length: the 16-byte header with a `len` of 16 moves the offset on by
          // 32.
          off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        }
      }
      deliver(out);
    }
  }
};

PlatformWatcher::PlatformWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PlatformWatcher::~PlatformWatcher() = default;

std::unique_ptr<PlatformWatcher> PlatformWatcher::create(WatchHandler handler, std::string* error) {
  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->fd < 0) {
    if (error) *error = os_error_text(errno);
    return nullptr;
  }
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) {
    if (error) *error = os_error_text(errno);
    return nullptr;
  }
  // The thread starts last because run needs both descriptors. The raw pointer stays valid when
  // ownership moves, as the Impl itself keeps its address. On the early returns above, Impl's
  // destructor closes what was opened.
  Impl* raw = impl.get();
  try {
    impl->reader = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    if (error) *error = e.what();
    return nullptr;
  }
  return std::unique_ptr<PlatformWatcher>(new PlatformWatcher(std::move(impl)));
}

bool PlatformWatcher::watch(const std::string& path, bool recursive, std::string* error) {
  const std::string key = normalize_watch_path(path);
  std::vector<WatcherMessage> unused;
  Impl::WalkFailures failures;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    auto existing = impl_->roots.find(key);
    // With a live descriptor, a plain request or a repeated recursive one needs nothing. A plain
    // root asked for recursively keeps its descriptor and goes on to the walk below.
    if (existing != impl_->roots.end() && existing->second.own_wd >= 0) {
      if (!recursive || existing->second.recursive) return true;
      existing->second.recursive = true;
    } else {
      // Links are followed here, unlike in the walk, so a root given as a link watches its target.
      int wd = ::inotify_add_watch(impl_->fd, path.c_str(), kEventMask);
      if (wd < 0) {
        if (error) *error = os_error_text(errno);
        // A root whose descriptors are all gone is removed when it cannot be revived.
        if (existing != impl_->roots.end() && existing->second.wds.empty()) impl_->roots.erase(existing);
        return false;
      }
      auto& root = impl_->roots[key];
      root.recursive = root.recursive || recursive;
      root.own_wd = wd;
      impl_->attach(wd, path, key);
      if (!recursive) return true;
      struct stat st;
      // A recursive request on a plain file has nothing below to walk and still succeeds.
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
    }
    // The top already has its descriptor, and existing contents are not reported as created, so
    // `unused` stays empty. Folders that fail here are logged, but the call still answers true.
    impl_->add_tree(path, false, {key}, false, unused, failures);
  }
  Impl::report_failures(path, failures);
  return true;
}

bool PlatformWatcher::unwatch(const std::string& path, std::string* error) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->roots.find(normalize_watch_path(path));
  if (it == impl_->roots.end()) {
    if (error) *error = "the path is not watched";
    return false;
  }
  const std::string key = it->first;
  // Copied because detach removes descriptors from the root's own set. Descriptors that other
  // roots still hold stay watched.
  std::vector<int> wds(it->second.wds.begin(), it->second.wds.end());
  for (int wd : wds) impl_->detach(wd, key);
  impl_->roots.erase(key);
  return true;
}

size_t PlatformWatcher::watch_descriptor_count() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  // Counts distinct kernel descriptors, not roots: a folder covered by two roots counts once.
  return impl_->watched.size();
}

}  // namespace qm::watcher
