/*
 * Copies part of a growing frame to an unnamed file on a detached thread, and can later give that
 * file a name. The owner raises a mark with arrived(), and the thread writes up to it, both going
 * through one mutex and condition variable. finish() sets done and waits for the thread's last
 * access to the frame, so the frame's memory must stay put until then. store_as() finishes first,
 * fits the file's length to the slice, and only then links and renames it.
 */
#include "wire/frame_stretch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"

namespace qm {

// Shared by the copying thread and the owner: the thread lets go of it when
// it ends, so that nobody waits for the thread itself to end.
struct FrameStretchFile::Copy {
  Copy(int fd, const char* frame, size_t from, size_t until, mode_t mode)
      : fd(fd), frame(frame), from(from), until(until), mode(mode) {}
  ~Copy() { ::close(fd); }

  void run() {
    std::unique_lock<std::mutex> guard(lock);
    for (;;) {
      changed.wait(guard, [&] { return done || from + copied < std::min(arrived, until); });
      const size_t end = std::min(arrived, until);
      // Also keeps the subtraction below from wrapping when the frame ended before `from`. With
      // from 100, until 500, arrived 300 and copied 50, end is 300 and at most 150 bytes go to
      // file offset 50.
      if (from + copied >= end) break;  // done, all copied
      const size_t at = copied;
      const size_t size = std::min(kWriteBackPieceBytes, end - from - at);
      // The write runs unlocked so that arrived() does not wait for the disk; copied is changed by
      // this thread alone.
      guard.unlock();
      ssize_t n;
      do {
        n = ::write(fd, frame + from + at, size);
      } while (n < 0 && errno == EINTR);
      if (n > 0) (void)::sync_file_range(fd, static_cast<off_t>(at), n, SYNC_FILE_RANGE_WRITE);  // a hint only
      guard.lock();
      if (n <= 0) {
        failed = true;
        break;
      }
      // A short write is fine: the next round goes on from the new count.
      copied += static_cast<size_t>(n);
    }
    finished = true;
    changed.notify_all();
  }

  const int fd;
  const char* const frame;
  const size_t from;
  const size_t until;
  const mode_t mode;
  std::mutex lock;
  std::condition_variable changed;
  size_t arrived = 0;  // frame bytes in
  size_t copied = 0;   // stretch bytes in the file
  bool done = false;
  bool failed = false;
  bool finished = false;  // the thread reads the frame no more
};

std::unique_ptr<FrameStretchFile> FrameStretchFile::start(const std::string& folder, const char* frame, size_t from,
                                                          size_t until, mode_t mode) {
  if (folder.empty() || until <= from) return nullptr;
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0) return nullptr;
  auto copy = std::make_shared<Copy>(fd, frame, from, until, mode);
  try {
    // The lambda's own reference keeps the Copy, and with it the descriptor, alive until the
    // thread is through, even if the owner goes first.
    std::thread([copy] { copy->run(); }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return std::unique_ptr<FrameStretchFile>(new FrameStretchFile(std::move(copy)));
}

FrameStretchFile::~FrameStretchFile() { finish(); }

void FrameStretchFile::arrived(size_t got) {
  std::lock_guard<std::mutex> guard(copy_->lock);
  // The mark only grows; a repeated or smaller count is ignored.
  if (got <= copy_->arrived) return;
  copy_->arrived = got;
  copy_->changed.notify_all();
}

void FrameStretchFile::finish() {
  std::unique_lock<std::mutex> guard(copy_->lock);
  copy_->done = true;
  copy_->changed.notify_all();
  copy_->changed.wait(guard, [&] { return copy_->finished; });
}

bool FrameStretchFile::store_as(const std::string& path, std::string_view frame, std::string_view stretch) {
  finish();
  Copy& c = *copy_;
  // Compares addresses, not contents: the slice must begin at the very byte where the copy began.
  if (c.failed || frame.data() != c.frame || stretch.data() != frame.data() + c.from) return false;
  if (c.copied > stretch.size()) {
    // The copy may run past the slice: with 500 bytes copied and a slice of 450, the last 50 are
    // cut off.
    if (::ftruncate(c.fd, static_cast<off_t>(stretch.size())) != 0) return false;
  } else {
    for (size_t off = c.copied; off < stretch.size();) {
      // The thread wrote in sequence, so the file position already stands at the end of the copy.
      const ssize_t n = ::write(c.fd, stretch.data() + off, stretch.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
  }
  // The umask may have narrowed the mode given to open; fchmod sets it in full.
  if (::fchmod(c.fd, c.mode) != 0 || ::fsync(c.fd) != 0) return false;
  // The same temporary name beside `path` as write_file_atomically gives;
  // the file gets it only once its bytes are synced.
  const std::string tmp = atomic_temp_path(path);
  const std::string self = "/proc/self/fd/" + std::to_string(c.fd);
  // Following the /proc link gives the unnamed file its first name. linkat does not replace an
  // existing file, hence the rename afterwards.
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, tmp.c_str(), AT_SYMLINK_FOLLOW) != 0) return false;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace qm
