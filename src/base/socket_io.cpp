/*
 * Writes to and drains sockets, and spreads accepted connections over threads that are kept for
 * reuse. The accept loop counts a connection in `open` and queues its descriptor; a detached
 * thread takes it from the queue, serves it and gives the count back. One mutex guards the queue
 * and both thread counters.
 */
#include "base/socket_io.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"

namespace qm {

std::optional<std::string> set_socket_timeout(int fd, int option, std::chrono::microseconds limit) {
  struct timeval tv {};
  // 1500000 becomes 1 s and 500000 us, since tv_usec has to stay below one million. A limit of 0
  // means no time-out at all.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000000);
  if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return os_error_text(errno);
  return std::nullopt;
}

std::optional<std::string> send_all_pieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> parts;
  parts.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    // Empty pieces are dropped, because a send of nothing but empty parts could return 0, which
    // counts as a failure below.
    if (!piece.empty()) parts.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
  }
  size_t next = 0;
  while (next < parts.size()) {
    msghdr message{};
    message.msg_iov = parts.data() + next;
    message.msg_iovlen = std::min<size_t>(parts.size() - next, IOV_MAX);
    ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return os_error_text(n < 0 ? errno : EIO);
    // One call may end inside a part. With parts of 5 and 10 bytes and n = 8, the first is used up
    // and `next` moves on, while the second keeps its last 7 bytes.
    for (auto left = static_cast<size_t>(n); left > 0;) {
      iovec& part = parts[next];
      const size_t used = std::min(left, part.iov_len);
      part.iov_base = static_cast<char*>(part.iov_base) + used;
      part.iov_len -= used;
      left -= used;
      if (part.iov_len == 0) ++next;
    }
  }
  return std::nullopt;
}

std::optional<std::string> send_all_bytes(int fd, std::string_view bytes) {
  return send_all_pieces(fd, std::span<const std::string_view>(&bytes, 1));
}

void finish_sending_and_drain(int fd, size_t max_bytes, std::chrono::milliseconds limit) {
  if (::shutdown(fd, SHUT_WR) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  size_t drained = 0;
  char scratch[16384];
  while (drained < max_bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    // Set again before each read, so that the limit holds for the whole drain and not for each
    // read. The test for 0 comes first because a zero time-out would wait forever.
    if (left.count() <= 0 || set_socket_timeout(fd, SO_RCVTIMEO, left)) break;
    ssize_t n = ::read(fd, scratch, std::min(sizeof scratch, max_bytes - drained));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    drained += static_cast<size_t>(n);
  }
}

namespace {

// Threads that stay for the next connection once they have served one: a
// connection waits for an idle thread, not for a new thread's first time
// slice (which a loaded machine makes cost a whole scheduler tick).
class ConnectionThreads {
 public:
  ConnectionThreads(std::atomic<int>& open, std::function<void(int)> serve) : open_(open), serve_(std::move(serve)) {}

  // Takes `fd` (counted in `open` by the caller); false when no thread could
  // be started for it, and then the caller still owns it.
  bool take(int fd) {
    std::unique_lock<std::mutex> lock(lock_);
    queued_.push_back(fd);
    waiting_.notify_one();
    // Compares the threads about to take work with the queue, this descriptor included: 1 idle and
    // 1 starting are enough for 2 queued, but not for 3.
    if (idle_ + starting_ >= static_cast<int>(queued_.size())) return true;
    try {
      std::thread([this] { run(); }).detach();
      ++starting_;
    } catch (const std::system_error&) {
      // The lock was held all along, so the last entry is still this descriptor.
      queued_.pop_back();
      return false;
    }
    return true;
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(lock_);
    --starting_;
    for (;;) {
      ++idle_;
      waiting_.wait(lock, [&] { return !queued_.empty(); });
      --idle_;
      const int fd = queued_.front();
      queued_.pop_front();
      lock.unlock();
      serve_(fd);
      open_.fetch_sub(1);
      lock.lock();
    }
  }

  std::atomic<int>& open_;
  std::function<void(int)> serve_;
  std::mutex lock_;
  std::condition_variable waiting_;
  std::deque<int> queued_;
  int idle_ = 0;
  int starting_ = 0;
};

}  // namespace

void accept_bounded_connections(int listener, std::atomic<int>& open, int limit,
                                const std::function<void(int fd)>& serve) {
  // Lives as long as the loop, which never ends: its threads never end either.
  auto* threads = new ConnectionThreads(open, serve);
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // fetch_add returns the count before this connection: with a limit of 4 and 4 open, it gives 4
    // and the descriptor is never queued.
    if (open.fetch_add(1) >= limit || !threads->take(fd)) {
      open.fetch_sub(1);
      ::close(fd);
    }
  }
}

}  // namespace qm
