// The Mac's Unix-domain socket address: a 104-byte path field, so a path may
// hold at most 103 bytes before its terminating NUL. Linux allows longer
// paths; the Mac programs keep the Mac's limit so they behave the same here.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <string_view>

namespace qm::platform {

inline constexpr size_t kUnixPathFieldSize = 104;
inline constexpr size_t kUnixPathMaxBytes = kUnixPathFieldSize - 1;

struct UnixSocketAddress {
  sockaddr_un address{};
  // The full size of the Mac's record (family and the whole path field),
  // passed to connect whatever the path's length.
  socklen_t length = 0;
};

// Fills `out` for `path`. False, with errno set to ENAMETOOLONG, when the
// path has more than 103 bytes (it is never cut); an embedded NUL is refused
// the same way with EINVAL.
bool make_unix_socket_address(std::string_view path, UnixSocketAddress* out);

// Creates a close-on-exec Unix stream socket and connects it to `path`.
// Gives the descriptor, or -1 with errno telling why (ENAMETOOLONG for an
// over-long path, before any socket is made).
int connect_unix_stream(std::string_view path);

}  // namespace qm::platform
