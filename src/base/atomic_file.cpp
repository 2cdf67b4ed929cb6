/*
 * Replaces files so that the path holds either the old content or the complete new one, and reads,
 * sweeps and sets aside files. A write goes to a uniquely named temporary file in the same folder,
 * is synced, and only then takes the target's name by rename. A process killed in between leaves
 * its temporary file behind; the sweep knows it by the name pattern that atomic_temp_path builds,
 * so the two must change together.
 */
#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"

namespace qm {

namespace {

constexpr std::string_view kTempMarker = ".quillmoret-tmp-";

// ".<name>.quillmoret-tmp-<uuid>" with a lower-case hyphenated UUID.
bool is_atomic_temp_name(std::string_view name) {
  // The last marker counts, since the target's own name may hold the same text. It must sit at 2
  // or later, leaving room for the dot and at least one character.
  const size_t marker = name.rfind(kTempMarker);
  if (name.size() < 2 || name[0] != '.' || marker == std::string_view::npos || marker < 2) return false;
  const std::string_view uuid = name.substr(marker + kTempMarker.size());
  if (uuid.size() != 36) return false;
  for (size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_own_unshared_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

}  // namespace

// Subfolders are gathered while listing and visited only after the listing is closed, so the
// recursion holds one descriptor at a time. Depth 0 sweeps `dir` alone. A folder that fails a
// check adds 0 and does not stop the rest.
size_t remove_stale_atomic_temp_files(const std::string& dir, int depth, int64_t min_age_seconds) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !is_own_unshared_folder(st)) return 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return 0;
  }
  const int64_t now = static_cast<int64_t>(::time(nullptr));
  size_t removed = 0;
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) folders.push_back(join_path(dir, name));
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || !is_atomic_temp_name(name)) continue;
    // The age keeps a write still in progress from losing its file; one exactly `min_age_seconds`
    // old stays.
    if (now - static_cast<int64_t>(st.st_mtime) <= min_age_seconds) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(listing);
  for (const auto& folder : folders) removed += remove_stale_atomic_temp_files(folder, depth - 1, min_age_seconds);
  return removed;
}

std::string atomic_temp_path(const std::string& path) {
  std::string name = file_name(path);
  if (name.empty() || name == "/" || name == "." || name == ".." || to_valid_utf8(name) != name) {
    name = "file";
  }
  return join_path(parent_path(path), "." + name + std::string(kTempMarker) + new_uuid_v4());
}

int write_file_atomically(const std::string& path, std::string_view bytes, std::optional<mode_t> mode) {
  const std::string tmp = atomic_temp_path(path);
  const mode_t create_mode = mode ? *mode : 0666;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
  if (fd < 0) return errno;
  // `errno` is passed in as a value because close and unlink may change it.
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // The mode given to open is cut by the umask; fchmod sets it exactly, before the first byte is
  // written.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
  // A large file goes down in pieces, the write-back of each started once it
  // is written, so that the sync has less left to wait for.
  constexpr size_t kPiece = kWriteBackPieceBytes;
  const bool in_pieces = bytes.size() > kPiece;
  size_t off = 0;
  // One write may take fewer bytes than asked, so `off` moves by what was taken. 1.25 MiB goes as
  // 512, 512 and 256 KiB when no write falls short; exactly 512 KiB goes in one.
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, in_pieces ? std::min(kPiece, bytes.size() - off) : bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (in_pieces) {
      (void)::sync_file_range(fd, static_cast<off_t>(off), n, SYNC_FILE_RANGE_WRITE);  // a hint only
    }
    off += static_cast<size_t>(n);
  }
  // Writing can clear set-user-ID and set-group-ID bits, so the mode is set again.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(errno);
  // Syncing before the rename keeps the target's name from pointing at content that has not
  // reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  // The descriptor is gone even when close fails, so `fail`, which would close it again, is not
  // used from here on.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return err;
  }
  return 0;
}

int read_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

int read_file_prefix(const std::string& path, size_t limit, std::string& out, bool regular_only) {
  out.clear();
  // Non-blocking: a FIFO without a writer must not hold the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very file that is read.
  if (regular_only && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return EINVAL;
  }
  char buf[65536];
  while (out.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      out.clear();
      return err;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return 0;
}

std::string move_state_file_aside(const std::string& path) {
  const std::string base = path + ".corrupt-" + std::to_string(static_cast<long long>(::time(nullptr)));
  for (int i = 1; i < 1000; ++i) {
    std::string target = i == 1 ? base : base + "-" + std::to_string(i);
    struct stat st;
    // rename would replace an existing target, so a taken name is skipped; lstat also counts a
    // dangling link as taken. The names tried end at `-999`.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) == 0) {
      log_line("State file " + path + " could not be parsed; moved aside to " + target);
      return target;
    }
    log_line("State file " + path + " could not be parsed and could not be moved aside: " +
             system_error_text(errno));
    return {};
  }
  return {};
}

}  // namespace qm
