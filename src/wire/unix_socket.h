// Unix stream socket addresses and client connections.
#pragma once

#include <sys/un.h>

#include <string>
#include <string_view>
#include <variant>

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

// The listener of a host service: a Unix stream socket at `path`, bound
// under umask 077 and then set to mode 0600, listening, close-on-exec.
// Something already at `path` is removed only when it is a socket of this
// user; anything else stops with "Refusing to replace {path}: it is not a
// socket of this user". A failed bind gives `bind_failure_prefix` followed by
// the system's error text. The descriptor or the error text.
std::variant<int, std::string> bind_private_unix_listener(const std::string& path,
                                                          std::string_view bind_failure_prefix = {});

// True when a stream connection to the socket at `path` succeeds.
bool socket_accepts_connections(const std::string& path);

}  // namespace qm
