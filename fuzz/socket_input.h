// Fuzz input on a socket: a connected pair whose reading end holds the
// bytes, followed by the end of the stream.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// Fills pair[0]'s input with the bytes and ends it; false when no pair
// could be made. The caller closes both ends.
inline bool socket_with_input(const uint8_t* data, size_t size, int pair[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  int big = 1 << 20;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(pair[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);
  return true;
}
