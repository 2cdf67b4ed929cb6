// Which program runs in the foreground of a terminal, and whether it is a
// coding agent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "terminal/process_table.h"
#include "terminal/terminal_registry.h"

namespace qm::terminal {

struct ForegroundProcess {
  std::string terminal_id;
  std::string cwd;
  int32_t process_id = 0;
  int32_t process_group_id = 0;
  std::string process_name;
  std::string command;
  std::string start_marker;
  std::optional<std::string> detected_provider;  // "claude", "codex" or "quillmoret"
  std::optional<std::string> launch_id;
  std::optional<std::string> provider_home;
};

Json foreground_process_to_json(const ForegroundProcess& process);

// Nothing when there is no foreground process to report; the failure text
// ("Terminal not found", "Terminal belongs to another remote client", or the
// process table's error). The caller holds the registry lock.
using ForegroundResult = std::variant<std::monostate, ForegroundProcess, std::string>;
ForegroundResult inspect_terminal_foreground(const TerminalRegistryContent& content, const std::string& terminal_id,
                                             const std::string& caller_client_id);

struct VerifiedAgentTerminal {
  std::string terminal_id;
  std::string cwd;
  std::optional<ForegroundProcess> foreground;
};
std::variant<VerifiedAgentTerminal, std::string> verify_agent_terminal(const TerminalRegistryContent& content,
                                                                       const std::string& terminal_id,
                                                                       const std::string& caller_client_id);

bool is_js_runtime_name(std::string_view program);

// The provider a process is, from its name and command line (program names
// first, then the script a JavaScript runtime runs); nothing for others.
std::optional<std::string> detect_agent_provider(const std::string& process_name, const std::string& command_line);

// Picks the process to report among the foreground group's members (the
// table's order), given a way to read each one's command line.
struct ForegroundCandidate {
  const ProcessEntry* entry;
  std::string command;
  std::optional<std::string> provider;
};
std::optional<ForegroundCandidate> choose_foreground_candidate(
    const ProcessTable& table, int32_t foreground_group, std::string (*read_command_line)(const ProcessEntry&));

}  // namespace qm::terminal
