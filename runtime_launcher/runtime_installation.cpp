/*
 * Leases a generation of the store and runs its program under that lease. `installed` walks the
 * generations newest first, takes a shared flock on a candidate and checks it again before handing
 * out an installation that owns the descriptor. `execute` then lets the descriptor survive execv,
 * so the lock outlives this process image. Closing the descriptor in the destructor or on move
 * assignment gives up this object's hold.
 */
#include "runtime_launcher/runtime_installation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_attributes.h"
#include "runtime_launcher/runtime_store.h"

namespace qm::runtime_launcher {

QuillmoretRuntimeInstallation::~QuillmoretRuntimeInstallation() {
  if (lease_ >= 0) ::close(lease_);
}

QuillmoretRuntimeInstallation::QuillmoretRuntimeInstallation(QuillmoretRuntimeInstallation&& other) noexcept
    : directory_(std::move(other.directory_)), manifest_(std::move(other.manifest_)), lease_(other.lease_) {
  // Two owners would close one descriptor twice, so the source is left with -1, which the
  // destructor skips.
  other.lease_ = -1;
}

QuillmoretRuntimeInstallation& QuillmoretRuntimeInstallation::operator=(QuillmoretRuntimeInstallation&& other) noexcept {
  if (this != &other) {
    // The lease held so far is released before the other one is taken over.
    if (lease_ >= 0) ::close(lease_);
    directory_ = std::move(other.directory_);
    manifest_ = std::move(other.manifest_);
    lease_ = other.lease_;
    other.lease_ = -1;
  }
  return *this;
}

RuntimeResult<int> QuillmoretRuntimeInstallation::acquireLease(const std::string& directory, int operation) {
  const std::string path = directory + "/.runtime-lease";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return posix_failure(errno);
  int result;
  // A blocking flock can be interrupted by a signal, which is no refusal, so it is asked again.
  do {
    result = ::flock(fd, operation);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // Saved first because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return posix_failure(error);
  }
  return fd;
}

RuntimeFailure QuillmoretRuntimeInstallation::execute(const std::vector<std::string>& arguments) {
  const std::string program = directory_ + "/bin/quillmoret";
  std::vector<std::string> owned;
  owned.reserve(arguments.size() + 1);
  owned.push_back(program);
  owned.insert(owned.end(), arguments.begin(), arguments.end());
  // The pointers are taken only once `owned` is complete, since growing it could move the strings.
  // execv needs the closing null.
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The flock belongs to the open file, which survives execv only with close-on-exec cleared.
  if (::fcntl(lease_, F_SETFD, 0) != 0) return posix_failure(errno);
  ::execv(program.c_str(), argv.data());
  int error = errno;
  // Still ours: the lease goes back to close-on-exec.
  ::fcntl(lease_, F_SETFD, FD_CLOEXEC);
  return posix_failure(error);
}

namespace {

// Whether `fd` is the lease file that is at `directory` now: one that was
// displaced or removed while we waited for it protects nothing.
bool lease_is_current(int fd, const std::string& directory) {
  struct stat held {}, there {};
  return ::fstat(fd, &held) == 0 && ::lstat((directory + "/.runtime-lease").c_str(), &there) == 0 &&
         held.st_dev == there.st_dev && held.st_ino == there.st_ino;
}

}  // namespace

RuntimeResult<QuillmoretRuntimeInstallation> QuillmoretRuntimeStore::installed(const std::string& root) {
  constexpr int kLeaseAttempts = 3;
  for (const auto& generation : generations(root)) {
    // Checking first also keeps acquireLease from creating a lease file in an invalid generation.
    if (readManifest(generation.path, Verification::structural).index() != 0) continue;
    for (int attempt = 0; attempt < kLeaseAttempts; ++attempt) {
      auto lease = QuillmoretRuntimeInstallation::acquireLease(generation.path, LOCK_SH);
      if (lease.index() != 0) break;
      const int fd = std::get<0>(lease);
      // The generation may have been replaced or removed while we waited
      // for the lock: check it again now that nobody can.
      if (!lease_is_current(fd, generation.path)) {
        ::close(fd);
        // The path may now hold a new generation with a new lease file, so the same path is tried
        // again, three times at most.
        continue;
      }
      auto again = readManifest(generation.path, Verification::structural);
      if (again.index() != 0) {
        ::close(fd);
        // Still the current directory but no longer valid, so the search moves on to the next
        // older generation.
        break;
      }
      return QuillmoretRuntimeInstallation(generation.path, std::move(std::get<0>(again)), fd);
    }
  }
  return RuntimeFailure(QuillmoretRuntimeError::notInstalled());
}

}  // namespace qm::runtime_launcher
