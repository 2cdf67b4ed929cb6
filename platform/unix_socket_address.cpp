/*
 * Builds a Unix-domain address of fixed length and connects a stream socket to it. Failures are
 * told through errno, so cleanup must leave it intact.
 */
#include "platform/unix_socket_address.h"

#include <errno.h>
#include <unistd.h>

#include <cstring>

namespace qm::platform {

static_assert(sizeof(sockaddr_un::sun_path) >= kUnixPathFieldSize,
              "the platform's path field must hold the Mac's 104 bytes");

bool make_unix_socket_address(std::string_view path, UnixSocketAddress* out) {
  if (path.size() > kUnixPathMaxBytes) {
    errno = ENAMETOOLONG;
    return false;
  }
  if (path.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  *out = UnixSocketAddress{};
  out->address.sun_family = AF_UNIX;
  std::memcpy(out->address.sun_path, path.data(), path.size());
  out->address.sun_path[path.size()] = '\0';
  // On Linux sun_path starts at offset 2, so the length is 2 + 104 = 106 even for a short path;
  // the zeroed record pads the rest.
  out->length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + kUnixPathFieldSize);
  return true;
}

int connect_unix_stream(std::string_view path) {
  UnixSocketAddress addr;
  if (!make_unix_socket_address(path, &addr)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr.address), addr.length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close() may overwrite errno, so connect's reason is kept across it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace qm::platform
