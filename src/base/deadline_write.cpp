/*
 * Pushes bytes into a non-blocking descriptor and, whenever it is full, sleeps in poll for the
 * time left until one deadline set at the start.
 */
#include "base/deadline_write.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "base/log.h"

namespace qm {

std::optional<std::string> write_all_with_deadline(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                                                   std::string_view timeout_message) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return std::string("write returned 0");
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return os_error_text(errno);
    // The clock is looked at only when the descriptor is full, so a reader that keeps up is not
    // cut off.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string(timeout_message);
    pollfd p{fd, POLLOUT, 0};
    // A timeout or a signal leads back to another write attempt before the deadline is checked
    // again.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX))) < 0 && errno != EINTR) {
      return os_error_text(errno);
    }
  }
  return std::nullopt;
}

}  // namespace qm
