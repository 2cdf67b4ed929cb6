/*
 * Writes timestamped log lines to standard error and, once rotation is set up, moves the log file
 * aside when it outgrows a limit. A line is formatted first, then written and followed by the size
 * check under one mutex, which also guards the rotation settings. Rotation swaps the file behind
 * descriptor 2 and expects that descriptor to be open on the configured path already.
 */
#include "base/log.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qm {
namespace {

std::mutex& stderr_lock() {
  static std::mutex lock;
  return lock;
}

struct LogRotation {
  std::string path;
  std::string old_path;
  uint64_t limit = 0;
};

// Guarded by stderr_lock.
LogRotation*& log_rotation() {
  static LogRotation* rotation = nullptr;
  return rotation;
}

// Called with stderr_lock held, after a line was written.
void rotate_when_over_limit() {
  const LogRotation* rotation = log_rotation();
  if (!rotation) return;
  struct stat st;
  // The size comes from the open descriptor, not the path; a file of exactly `limit` bytes stays.
  if (::fstat(STDERR_FILENO, &st) != 0 || static_cast<uint64_t>(st.st_size) <= rotation->limit) return;
  // Replaces an earlier file at old_path, so one old generation is kept.
  if (::rename(rotation->path.c_str(), rotation->old_path.c_str()) != 0) return;
  int fd = ::open(rotation->path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // lines go on into the old file
  ::fchmod(fd, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// Turns days since 1970-01-01 into a date, counting years from 1 March so that a leap day comes
// last. For z = 0: 719468 gives era 4, doe 135080, yoe 369, doy 306, mp 10, hence day 1, month 1
// and, after the January correction, year 1970.
void civil_from_days(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = y + (month <= 2 ? 1 : 0);
}

}  // namespace

std::string format_utc_timestamp(int64_t unix_millis) {
  // Times before 1970 become the epoch, which keeps the remainders below from going negative.
  if (unix_millis < 0) unix_millis = 0;
  const int64_t secs = unix_millis / 1000;
  const int64_t millis = unix_millis % 1000;
  const int64_t days = secs / 86400;
  const int64_t sod = secs % 86400;
  int64_t year;
  unsigned month, day;
  civil_from_days(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(year), month, day, static_cast<long long>(sod / 3600),
                static_cast<long long>((sod % 3600) / 60), static_cast<long long>(sod % 60),
                static_cast<long long>(millis));
  return buf;
}

std::string format_log_line(int64_t unix_millis, std::string_view message) {
  std::string line;
  line.reserve(message.size() + 32);
  line += '[';
  line += format_utc_timestamp(unix_millis);
  line += "] ";
  // A message is one line whatever it carries: client ids, method names and
  // command output could otherwise start lines of their own.
  for (char c : message) {
    // Unsigned, so UTF-8 bytes from 0x80 up do not count as control characters and pass unchanged.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\x%02x", u);
      line += esc;
    } else {
      line += c;
    }
  }
  line += '\n';
  return line;
}

void log_line(std::string_view message) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t millis = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  const std::string line = format_log_line(millis, message);
  // Held until the whole line is out, since a partial write would let another thread's line in
  // between.
  std::lock_guard<std::mutex> guard(stderr_lock());
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; the caller is not disturbed
    off += static_cast<size_t>(n);
  }
  rotate_when_over_limit();
}

void rotate_log_file_above(std::string path, std::string old_path, uint64_t limit) {
  std::lock_guard<std::mutex> guard(stderr_lock());
  // A later call replaces the earlier settings; the lock keeps a rotating thread from reading
  // freed ones.
  delete log_rotation();
  log_rotation() = new LogRotation{std::move(path), std::move(old_path), limit};
}

std::string system_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return text ? std::string(text) : std::string("Unknown error ") + std::to_string(errnum);
}

std::string os_error_text(int errnum) {
  return system_error_text(errnum) + " (os error " + std::to_string(errnum) + ")";
}

void set_current_thread_name(std::string_view name) {
  // Linux allows 16 bytes with the terminating null and rejects a longer name outright.
  std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace qm
