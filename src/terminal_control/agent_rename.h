// Agent renames: `agent.rename` asks the app that owns a terminal to show
// another display name for its agent (or none), as the notification
// `agent/rename`; the app answers with `agent/renameResult` within 5 s.
#pragma once

#include <chrono>
#include <string>

#include "base/json.h"
#include "terminal/terminal_registry.h"
#include "terminal_control/forwarding.h"
#include "wire/rpc.h"

namespace qm::terminal_control {

inline constexpr std::chrono::seconds kAgentRenameWait{5};

// The whole exchange for `agent.rename`; `route` carries the rename table and
// sink. Gives `ok`, `terminal_id`, `display_name` (null when clearing) and
// `clear`, or the error.
RpcResult request_agent_rename(ControlRoute route, terminal::TerminalRegistry& terminals, const Json& params,
                               std::chrono::nanoseconds wait = kAgentRenameWait);

// The app's `agent/renameResult`.
RpcResult complete_agent_rename(PendingReplyTable& pending, const std::string& caller_client_id, const Json& params);

}  // namespace qm::terminal_control
