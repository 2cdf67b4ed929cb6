// Reaching the browser host from the daemon: probe it, and start one when
// nothing listens on its socket. A host that listens but does not answer is
// never killed or replaced: its sessions stay.
#pragma once

#include <optional>
#include <string>

namespace qm::browser {

// The process's own executable and the argument 0 to run it with. When the
// file behind /proc/self/exe is gone (replaced or removed on disk), the
// program is "/proc/self/exe" itself and argument 0 the old path without its
// " (deleted)" suffix.
struct SelfExecutable {
  std::string program;
  std::string argv0;
};
std::optional<SelfExecutable> self_executable(std::string* error);

// Nothing once a healthy host answers on `socket_path` (started here when
// none listens), else the reason as text. A host found healthy is
// remembered by the identity of its socket file.
std::optional<std::string> ensure_browser_host(const std::string& socket_path);

// True when the host last found healthy on `socket_path` still owns the same
// socket file. A host that restarts, or another that replaces it, binds a new
// file, so such a host is always probed again; only one that died with its
// file left behind is noticed at the next connection.
bool browser_host_known_healthy(const std::string& socket_path);
void forget_browser_host(const std::string& socket_path);

// Starts `browser-host --socket <socket_path>` detached, with its standard
// error appended to host.log in the browser home, and waits up to 10 s for a
// healthy host on the socket (another daemon's host counts as well).
std::optional<std::string> start_browser_host(const std::string& socket_path);

}  // namespace qm::browser
