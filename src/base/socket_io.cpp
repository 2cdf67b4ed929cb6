#include "base/socket_io.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace qm {

std::optional<std::string> set_socket_timeout(int fd, int option, std::chrono::microseconds limit) {
  struct timeval tv {};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> send_all_bytes(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error_text(n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

void finish_sending_and_drain(int fd, size_t max_bytes, std::chrono::milliseconds limit) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t drained = 0;
  char scratch[16384];
  while (drained < max_bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || set_socket_timeout(fd, SO_RCVTIMEO, left)) break;
    ssize_t n = ::read(fd, scratch, std::min(sizeof scratch, max_bytes - drained));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

void accept_bounded_connections(int listener, std::atomic<int>& open, int limit,
                                const std::function<void(int fd)>& serve) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (open.fetch_add(1) >= limit) {
      open.fetch_sub(1);
      ::close(fd);
      continue;
    }
    try {
      std::thread([&open, serve, fd] {
        serve(fd);
        open.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      open.fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace qm
