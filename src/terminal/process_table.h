// The host's process table (from /proc, else from ps), identity checks on it,
// and the short-lived runner for helper programs such as ps and lsof.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace qm::terminal {

struct ProcessEntry {
  std::string start_marker;  // /proc: start time in clock ticks; ps: its lstart text
  std::string name;
  int32_t pid = 0;
  int32_t ppid = 0;
  int32_t pgid = 0;
  int32_t sid = 0;
};

using ProcessTable = std::vector<ProcessEntry>;

// Reads the table from `proc_root` (normally "/proc"); an error text when the
// folder cannot be read.
std::variant<ProcessTable, std::string> scan_proc_processes(const std::string& proc_root = "/proc");
std::variant<ProcessTable, std::string> list_processes_with_ps();
// /proc first, then ps; the ps error when both fail.
std::variant<ProcessTable, std::string> take_process_table();

// One line of `ps -axo pid=,ppid=,pgid=,lstart=,comm=`; nullopt when it does not parse.
std::optional<ProcessEntry> parse_ps_line(std::string_view line);
// One /proc/<pid>/stat text for the folder's pid; nullopt when it does not parse.
std::optional<ProcessEntry> parse_proc_stat(int32_t dir_pid, std::string_view stat);

bool process_identity_exists(int32_t pid, int32_t pgid, const std::string& start_marker);
// Wall-clock start time in milliseconds since the epoch, or nothing.
std::optional<int64_t> read_process_start_time(int32_t pid, int32_t pgid, const std::string& start_marker);

// Quote characters stripped from both ends, then the last path component.
std::string command_basename(std::string_view word);

struct CapturedCommand {
  std::string stdout_bytes;
  std::string stderr_bytes;
  int wait_status = 0;  // the raw status from waitpid
};

struct CommandSpec {
  std::string program;
  std::vector<std::string> args;
  // Variables set on top of the server's own environment.
  std::vector<std::pair<std::string, std::string>> env;
};

// Runs a helper program for at most `limit_ms` (one second by default) with
// stdin from /dev/null; the output or an error text.
Result<CapturedCommand> run_command_capture(const CommandSpec& command, int limit_ms = 1000);

}  // namespace qm::terminal
