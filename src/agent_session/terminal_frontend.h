// Handing a bound provider session between the terminal where its agent
// runs and a structured Chat: suspending the terminal's agent once it is
// idle, and typing the stored resume command back into the terminal's shell.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "agent_session/agent_registry.h"
#include "agent_session/session_binding.h"
#include "base/result.h"
#include "terminal/process_table.h"
#include "terminal/terminal_registry.h"

namespace qm::agent_session {

struct TerminalFrontendRequest {
  std::string terminal_id;
  std::string launch_id;
  std::string provider_session_id;
};

// Runs `/bin/ps -axo pgid=,stat=` for the suspension's wait; tests give a
// table of their own.
using ProcessStatusRunner = std::function<Result<terminal::CapturedCommand>(const terminal::CommandSpec&)>;
Result<terminal::CapturedCommand> run_process_status(const terminal::CommandSpec& command);

// Whether the `ps -o pgid=,stat=` output lists a member of `group` that is
// not a zombie.
bool process_group_listed_alive(std::string_view ps_output, int32_t group);

// Checks of a resume plan: nothing, or the failure text.
std::optional<std::string> validate_restart_plan(const SessionBinding& binding, const TerminalRestartRequest& plan);

// A failure of the suspension, and whether it came before the plan was
// stored (the plan's own checks).
struct SuspendFailure {
  bool invalid_plan = false;
  std::string text;
};
using SuspendOutcome = std::variant<SessionBindingSnapshot, SuspendFailure>;

// Stores the plan in the caller's binding, then, while the terminal owns the
// session and its agent is idle, ends the agent's process group (SIGTERM,
// SIGKILL from the third second, given up after five) and marks the binding
// "terminalSuspended". A binding already suspended or in a Chat is answered
// as it is. The caller holds the chat lock; the terminal registry lock is
// taken once the plan is stored and held to the end, waits included.
SuspendOutcome stop_terminal_frontend(AgentRegistry& registry, terminal::TerminalRegistry& terminals,
                                      const std::string& client_id, const TerminalFrontendRequest& request,
                                      TerminalRestartRequest plan,
                                      const ProcessStatusRunner& process_status = run_process_status);

// The resume script's text for a binding and its plan: it removes itself,
// enters the binding's folder and replaces itself with the resume command
// under the plan's environment and the launch's identity.
std::string resume_script_text(const std::string& script_path, const SessionBinding& binding,
                               const TerminalRestartRequest& plan);

// Once no Chat runs the session, types "\x15/bin/sh <script>\r" into the
// terminal's shell (when the shell has its foreground back, within 3 s; the
// terminal's input lock is tried once), marks the binding
// "terminalAwaitingConfirmation" and, for up to 1 s, looks for the resumed
// agent; confirmed by its discovery, the binding is "terminal" again. The
// caller holds the chat lock; the terminal registry lock is taken here and
// held to the end.
Result<SessionBindingSnapshot> start_terminal_frontend(AgentRegistry& registry, terminal::TerminalRegistry& terminals,
                                                       const std::string& client_id,
                                                       const TerminalFrontendRequest& request);

}  // namespace qm::agent_session
