// Unix stream socket addresses and client connections.
#pragma once

#include <sys/un.h>

#include <string>

namespace qm {

// Fills `*addr` for `path`; false with `*errnum` = ENAMETOOLONG when the path
// does not fit a socket address (it is never cut).
bool unix_socket_address(const std::string& path, sockaddr_un* addr, int* errnum);

// Connects a Unix stream socket (close-on-exec) to `path`. Gives the
// descriptor, or -1 with `*errnum` set. A path too long for a socket address
// fails with ENAMETOOLONG rather than being cut.
int connect_unix_socket(const std::string& path, int* errnum);

// "$HOME/.quillmoret/quillmoret-dev-server.sock" ("." for an unset HOME),
// joined as text.
std::string default_socket_path();

// True when a stream connection to the socket at `path` succeeds.
bool socket_accepts_connections(const std::string& path);

}  // namespace qm
