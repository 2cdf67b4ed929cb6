// The binding of a terminal to the exact provider session of the agent that
// runs in it: the record, the shared frontend state, the identity and path
// checks every binding operation uses, and the binding's JSON form.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qm::agent_session {

inline constexpr const char* kFrontendTerminal = "terminal";
inline constexpr const char* kFrontendTerminalSuspended = "terminalSuspended";
inline constexpr const char* kFrontendChat = "chat";
inline constexpr const char* kFrontendAwaitingConfirmation = "terminalAwaitingConfirmation";

// Which side owns the provider session; shared between a binding and the
// Chat that runs on it. `lock` is taken for short reads and writes only.
struct FrontendState {
  std::mutex lock;
  std::string frontend = kFrontendTerminal;
  uint64_t revision = 1;
};

// Bumps `revision` by one, saturating.
uint64_t next_revision(uint64_t revision);

// The exact command and environment that resume a session in its terminal.
struct TerminalRestartRequest {
  std::vector<std::string> resume_command;
  std::map<std::string, std::string> environment;
};

struct SessionBinding {
  std::string owner_client_id;
  std::string execution_context_id;
  std::string terminal_id;
  std::string launch_id;
  std::string provider;
  std::string provider_session_id;
  std::string cwd;
  std::string history_path;
  std::string terminal_process_name;
  std::string terminal_process_start_marker;
  std::optional<std::string> history_root_path;
  // The root registration confined the history path to when none was given;
  // kept for history reads, never shown in the snapshot.
  std::optional<std::string> default_history_root;
  std::optional<std::string> session_log_path;
  std::optional<std::string> resume_command_prefix;
  std::optional<TerminalRestartRequest> restart_plan;
  std::shared_ptr<FrontendState> frontend = std::make_shared<FrontendState>();
  int32_t terminal_process_id = 0;
  int32_t terminal_process_group_id = 0;
};

// A deep copy that shares the same FrontendState.
SessionBinding clone_session_binding(const SessionBinding& binding);

// What a snapshot shows of a binding, with its derived lifecycle.
struct SessionBindingSnapshot {
  SessionBinding binding;  // the fields as they were
  std::string lifecycle;
  std::string frontend;
  uint64_t revision = 0;
};

// The snapshot record: keys in their fixed order, paths written lossily.
OrderedJson session_binding_to_json(const SessionBindingSnapshot& snapshot);
Json session_binding_snapshot_json(const SessionBindingSnapshot& snapshot);

// Identity and path checks: each answers nothing or fills `error`.
bool validate_provider_session_id(const std::string& value, std::string* error);
std::optional<std::string> canonical_regular_file(const std::string& path, const std::string& name,
                                                  std::string* error);
// Component-wise: the path equals the root or lies under it.
bool path_is_inside(const std::string& path, const std::string& root);
bool check_inside_history_root(const std::string& path, const std::string& root, const std::string& name,
                               std::string* error);
// The canonical history path; a file not written yet resolves through its
// parent folder, which must lie inside `root`.
std::optional<std::string> resolve_history_path(const std::string& path, const std::optional<std::string>& root,
                                                const std::string& name, std::string* error);
// A read-only descriptor (a link as last component is refused), or -1 with
// "provider history could not be opened: {error}".
int open_provider_history(const std::string& path, std::string* error);

// The two canonical paths name the same place (compared by components).
bool same_path(const std::string& a, const std::string& b);

inline constexpr const char* kNoBinding = "remote terminal has no exact provider-session binding";
inline constexpr const char* kBindingOfAnotherClient = "terminal binding belongs to another remote client";

}  // namespace qm::agent_session
