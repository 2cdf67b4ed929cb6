// The desktop driver's daemon of one native computer: its start with
// back-off (2, 5, 15, 30, then 60 s between starts that are not forced), its
// stop, its log, and the texts the person sees while it starts or fails.
// Everything here runs on the thread that holds the computer's lock.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "computer_host/computer.h"

namespace qm::computer {

struct CuaDriverDaemon {
  std::string executable;
  std::string state_dir;  // holds cua.sock, cua.log and cua.pid
  std::optional<std::string> last_failure;
  std::optional<Instant> started_at;
  std::optional<Instant> restart_not_before;
  uint64_t log_offset = 0;  // the log's length when the last start began
  std::optional<pid_t> child;  // the last start's process, ours until reaped
  uint32_t start_count = 0;    // starts since the driver last answered
  bool launch_through_open = false;
  bool permissions_seen = false;
  bool restarted_for_permissions = false;
  bool consent_requested = false;
  // The monotonic clock of the back-off and the start windows; tests replace it.
  std::function<Instant()> clock = [] { return Clock::now(); };
};

inline constexpr uint64_t kDriverLogLimitBytes = 512 * 1024;

// The wait after the `start_count`-th start before one that is not forced.
std::chrono::seconds driver_restart_backoff(uint32_t start_count);

// Starts the daemon unless, not forced, the back-off still runs (then the
// last failure, or `message`, is the answer). The answer is `message` on
// success, else why nothing started.
std::string start_cua_driver(CuaDriverDaemon& daemon, bool force, const std::string& message);

// Ends the last start's process, asks a daemon that has a socket to stop,
// ends the process of the pid file only while it runs the driver's
// executable, and removes the socket and the pid file. Never fails.
void stop_cua_driver(CuaDriverDaemon& daemon);

// Kills and reaps the last start's process, when there is one.
void end_driver_child(CuaDriverDaemon& daemon);
// True while the daemon's socket file exists.
bool driver_socket_present(const CuaDriverDaemon& daemon);

// Whole seconds since `instant`; the largest value when it is not set.
uint64_t whole_seconds_since(const CuaDriverDaemon& daemon, const std::optional<Instant>& instant);

// The log since the last start (its last 64 KiB at most), invalid UTF-8
// replaced; empty when it cannot be read.
std::string read_driver_log_since_start(const CuaDriverDaemon& daemon);
// The last line that is not blank, trimmed and cut to 300 characters.
std::optional<std::string> last_log_line(std::string_view text);

std::string native_starting_note(std::string_view text);
std::string native_consent_message();
// After two starts without an answer, the note quotes the log's last line.
std::string driver_restart_message(const CuaDriverDaemon& daemon, std::string_view text);
// The not-signed-in text for macOS's refusal to open the app for an account
// that is not at the screen, else "Cua Driver could not start: ...". Stored
// as `last_failure`.
std::string describe_driver_start_failure(CuaDriverDaemon& daemon, std::string_view detail);

// The name of the account this process runs as, read from /etc/passwd for
// the real user id (no user-database modules in this static program), else
// USER; empty when unknown.
std::string current_account_name();

}  // namespace qm::computer
