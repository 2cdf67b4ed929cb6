// The writing side of the runtime store: prepare, publish and prune. The
// store lock (the root's `.runtime-lease`, exclusive) serialises publishing
// and the final choice; a generation's own lease is only ever asked for
// exclusively without waiting, so a generation somebody runs is never
// displaced or removed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/tree_removal.h"
#include "platform/uuid.h"
#include "runtime_launcher/directories.h"
#include "runtime_launcher/runtime_downloader.h"
#include "runtime_launcher/runtime_installation.h"
#include "runtime_launcher/runtime_store.h"

namespace qm::runtime_launcher {

namespace {

// 1,209,600 seconds. In nanoseconds this is about 1.2e15, well within int64_t.
constexpr int64_t kKeepValidSeconds = 14 * 24 * 60 * 60;

// Closes a lease descriptor when the scope ends.
class HeldLease {
 public:
  explicit HeldLease(int fd) : fd_(fd) {}
  ~HeldLease() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice and drop the lock early.
  HeldLease(const HeldLease&) = delete;
  HeldLease& operator=(const HeldLease&) = delete;

 private:
  int fd_;
};

std::string name_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int64_t nanoseconds(QuillmoretRuntimeStore::Time time) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Widened to 64 bits before multiplying, so the product is not computed in a narrower time_t.
int64_t nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// Takes a directory out of the store by renaming it aside first, so that
// nobody finds it by its name while its contents go.
void remove_aside(const std::string& root, const std::string& directory) {
  // The new name is no digest, so `generations` no longer lists the directory. Staying under the
  // root keeps this a plain rename. If it fails, the directory stays whole under its old name.
  const std::string aside = root + "/.invalid-" + platform::new_uuid_string();
  if (::rename(directory.c_str(), aside.c_str()) == 0) platform::remove_tree(aside);
}

// Stages the release into `staging` and publishes it; the failure, if any.
std::optional<RuntimeFailure> stage_and_publish(const QuillmoretReleaseFeed& feed, const std::string& staging,
                                                const std::string& destination, const std::string& root,
                                                const platform::UrlSession& session) {
  // The order matters: the manifest comes from staging, is written beside the files, and the whole
  // is read back and hashed before publishing. A generation thus reaches its final name only after
  // passing the full check.
  auto manifest = QuillmoretRuntimeDownloader::stage(feed, staging, session);
  if (manifest.index() == 1) return std::get<1>(manifest);
  if (auto written = QuillmoretRuntimeStore::writeManifest(std::get<0>(manifest), staging); written.index() == 1) {
    return std::get<1>(written);
  }
  if (auto checked = QuillmoretRuntimeStore::readManifest(staging, Verification::full); checked.index() == 1) {
    return std::get<1>(checked);
  }
  // `publish` takes the store lock itself. The caller must not hold it, because a second flock
  // through another descriptor would wait for the first even within one process.
  if (auto published = QuillmoretRuntimeStore::publish(staging, destination, root); published.index() == 1) {
    return std::get<1>(published);
  }
  return std::nullopt;
}

}  // namespace

RuntimeResult<QuillmoretRuntimeInstallation> QuillmoretRuntimeStore::prepare(const QuillmoretReleaseFeed& feed,
                                                                            const std::string& root_path, Time now,
                                                                            const platform::UrlSession& session) {
  const auto artifact = feed.artifact();
  if (!artifact) return RuntimeFailure(QuillmoretRuntimeError::unsupportedArchitecture(kTargetTriple));
  // Trailing slashes go, but a root of "/" stays, so that the paths built below have a single
  // separator.
  std::string root = root_path;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (int error = make_directories(root, 0700); error != 0) return posix_failure(error);
  if (auto checked = requireRealDirectory(root); checked.index() == 1) return std::get<1>(checked);

  const std::string destination = root + "/" + artifact->sha256;
  // Any failure, whether absence, damage or a read error, leads to a fresh staging. The full check
  // is used because a reused generation has to match its digests too.
  if (readManifest(destination, Verification::full).index() == 1) {
    // Staged inside the root, so publishing can rename it without crossing file systems. The UUID
    // keeps concurrent runs apart.
    const std::string staging = root + "/.stage-" + platform::new_uuid_string();
    if (::mkdir(staging.c_str(), 0700) != 0) return posix_failure(errno);
    auto failure = stage_and_publish(feed, staging, destination, root, session);
    // Nothing is left once publishing moved it into place.
    platform::remove_tree(staging);
    // Reported only after the staging directory has been cleared away.
    if (failure) return *failure;
  }

  // The lock was not held between publishing and here, so another process may have changed the
  // store. From here to the return it is held.
  auto store_lock = QuillmoretRuntimeInstallation::acquireLease(root, LOCK_EX);
  if (store_lock.index() == 1) return std::get<1>(store_lock);
  HeldLease store_lease(std::get<0>(store_lock));
  // Structural is enough: the contents were hashed above or in `publish`, and this only confirms
  // that the generation is still in place.
  auto manifest = readManifest(destination, Verification::structural);
  if (manifest.index() == 1) return std::get<1>(manifest);
  // The store lock comes first and the generation's lease second, the same order as in `publish`.
  auto lease = QuillmoretRuntimeInstallation::acquireLease(destination, LOCK_SH);
  if (lease.index() == 1) return std::get<1>(lease);
  // From here the installation owns the descriptor, so a later return releases the lease by
  // itself.
  QuillmoretRuntimeInstallation installation(destination, std::move(std::get<0>(manifest)), std::get<0>(lease));

  const int64_t stamp = nanoseconds(now);
  // The access time is left as it is and only the modification time is set. A stamp of
  // 1,500,000,001 ns splits into 1 s and 500,000,001 ns. The result of setting it is ignored: the
  // date affects only ordering and pruning.
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(stamp / 1'000'000'000), static_cast<long>(stamp % 1'000'000'000)}};
  ::utimensat(AT_FDCWD, destination.c_str(), times, AT_SYMLINK_NOFOLLOW);
  // Runs while the store lock is still held; `prune` does not take it itself.
  prune(root, destination, now);
  return installation;
}

RuntimeResult<Nothing> QuillmoretRuntimeStore::publish(const std::string& staging, const std::string& destination,
                                                      const std::string& root) {
  auto store_lock = QuillmoretRuntimeInstallation::acquireLease(root, LOCK_EX);
  if (store_lock.index() == 1) return std::get<1>(store_lock);
  HeldLease store_lease(std::get<0>(store_lock));

  struct stat st {};
  // Only ENOENT counts as a free place. Any other lstat error goes on to the checks below, which
  // report it.
  if (::lstat(destination.c_str(), &st) != 0 && errno == ENOENT) {
    if (::rename(staging.c_str(), destination.c_str()) != 0) return posix_failure(errno);
    return Nothing{};
  }
  // Someone else published the same archive first. The staged copy stays where it is for the
  // caller to remove.
  if (readManifest(destination, Verification::full).index() == 0) return Nothing{};

  // Only a real directory is displaced. A file or a link under this name is reported and left
  // alone.
  if (auto checked = requireRealDirectory(destination); checked.index() == 1) return std::get<1>(checked);
  // Asked without waiting: a running program may hold its shared lease for hours, and the store
  // lock would be held all that time.
  auto held = QuillmoretRuntimeInstallation::acquireLease(destination, LOCK_EX | LOCK_NB);
  if (held.index() == 1) return RuntimeFailure(QuillmoretRuntimeError::runtimeInUse());
  HeldLease destination_lease(std::get<0>(held));
  // The lease stays held through the renames, since a flock follows the open file and not its
  // path. A process waiting for it then finds another lease file at the path and tries again.
  const std::string displaced = root + "/.invalid-" + platform::new_uuid_string();
  if (::rename(destination.c_str(), displaced.c_str()) != 0) return posix_failure(errno);
  if (::rename(staging.c_str(), destination.c_str()) != 0) {
    // Saved before the old generation is put back, as that rename may change errno.
    const int error = errno;
    ::rename(displaced.c_str(), destination.c_str());
    return posix_failure(error);
  }
  platform::remove_tree(displaced);
  return Nothing{};
}

// Goes through the generations newest first, and that order decides which valid one is spared
// regardless of age. The caller is expected to hold the store lock.
void QuillmoretRuntimeStore::prune(const std::string& root, const std::string& keep, Time now) {
  const std::string kept_name = name_of(keep);
  bool fallback_kept = false;
  for (const auto& generation : generations(root)) {
    // Compared by name, so `keep` need not spell the root in the same way.
    if (name_of(generation.path) == kept_name) continue;
    bool remove;
    if (readManifest(generation.path, Verification::structural).index() == 1) {
      remove = true;
    } else if (!fallback_kept) {
      // The first valid generation besides `keep` is the newest of them. Invalid ones before it do
      // not use up this place.
      fallback_kept = true;
      remove = false;
    } else {
      // Strictly older: exactly 14 days is still kept, and a date in the future gives a negative
      // age and is kept too.
      remove = nanoseconds(now) - nanoseconds(generation.modified) > kKeepValidSeconds * 1'000'000'000;
    }
    if (!remove) continue;
    // A shared lease held by a running program makes this fail at once, and the generation is left
    // for a later pass.
    auto lease = QuillmoretRuntimeInstallation::acquireLease(generation.path, LOCK_EX | LOCK_NB);
    if (lease.index() == 1) continue;
    HeldLease held(std::get<0>(lease));
    // The exclusive lease is held until removal has finished, so nobody can lease the directory
    // halfway through.
    remove_aside(root, generation.path);
  }
}

}  // namespace qm::runtime_launcher
