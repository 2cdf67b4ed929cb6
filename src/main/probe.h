// Finding the per-user daemon: its default socket, a health probe, and
// starting one in the background when none answers.
#pragma once

#include <sys/un.h>

#include <optional>
#include <string>

#include "base/json.h"
#include "wire/unix_socket.h"

namespace qm {

// One hello and one session/info over a fresh connection with `timeout_seconds`
// socket timeouts. Gives the session/info result; on failure nullopt with
// `*error` set.
std::optional<Json> probe_daemon(const std::string& socket_path, int timeout_seconds, std::string* error);

// Removes a stale socket left at `path`: only a socket owned by this user is
// removed; anything else is refused with a message naming the path. Absent
// is fine. Gives the refusal text, or nullopt.
std::optional<std::string> remove_stale_socket(const std::string& path);

// Makes sure a healthy daemon answers on `socket_path`, starting this program
// as `daemon --socket <path>` (detached) when none does. Gives nullopt on
// success, else the error message.
std::optional<std::string> start_daemon_process(const std::string& socket_path);

// The background start's ready signal: the starter gives the daemon a pipe as
// its standard output and sets this variable to "1".
inline constexpr const char* kReadySignalVariable = "QUILLMORET_DAEMON_READY_ON_STDOUT";
// Whether this daemon was given the signal; removes the variable either way,
// so that nothing the daemon starts inherits it. Call before starting threads.
bool take_ready_signal();
// Points standard output at /dev/null, which closes the starter's pipe.
void signal_ready();

}  // namespace qm
