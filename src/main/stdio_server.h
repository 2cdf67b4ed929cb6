// The legacy stdio server: one client on the process's own stdin and stdout,
// with the daemon's frames, handshake and router but no socket.
#pragma once

#include <optional>
#include <string>

namespace qm {

// Serves until the input ends (nullopt: status 0). Gives the error message
// when the handshake fails or a worker cannot start (status 1).
std::optional<std::string> run_stdio_server();

}  // namespace qm
