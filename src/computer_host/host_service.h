// The computer-host service: start-up, the one-request protocol on
// computer-host.sock, the reload of saved computers and housekeeping.
#pragma once

#include <atomic>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "computer_host/computer.h"

namespace qm::computer {

inline constexpr uint64_t kComputerHostProtocolVersion = 1;
inline constexpr int kMaxHostConnections = 32;

// What each connection thread gets besides its stream.
struct ComputerHostConnection {
  std::optional<std::string> program_path;
  struct timespec started_at {};
  std::shared_ptr<ComputerHostState> state;
  std::shared_ptr<std::atomic<int>> connections;
};

// The body of the computer-host mode. Returns only the text of a start-up
// failure; otherwise it serves until computer.shutdown ends the process.
std::string run_computer_host(const std::string& socket_path);

// One connection: one request frame, one reply frame. Takes the stream.
void serve_computer_host_client(const ComputerHostConnection& connection, int fd);

// The reply to one parsed request (the host protocol's `result`/`error`).
// computer.shutdown is handled by the caller, since it ends the process.
Json handle_computer_host_request(const ComputerHostConnection& connection, const Json& request);

// `binary_changed` of computer.hostStatus.
bool computer_binary_changed(const std::optional<std::string>& program_path, const struct timespec& started_at);

// Saved computers of `home`/sessions, as stopped records.
void reload_saved_computers(ComputerHostState& state);

// One pass of housekeeping (the thread sleeps 500 ms between passes).
void run_housekeeping_pass(ComputerHostState& state);
[[noreturn]] void run_computer_housekeeping(std::shared_ptr<ComputerHostState> state);

// A TCP listener on 127.0.0.1 with a port the system chooses; the descriptor
// or the system's error text.
std::variant<int, std::string> bind_loopback_listener();

}  // namespace qm::computer
