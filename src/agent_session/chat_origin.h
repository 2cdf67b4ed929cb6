// Requests that come from a structured chat run rather than a terminal find
// the app that owns the run here.
#pragma once

#include <optional>
#include <string>

#include "agent_session/agent_registry.h"

namespace qm::agent_session {

// The owner client id of the run `run_id` while it is still running; nothing
// when there is no such run or it has completed. Takes the chat lock and the
// run's lock for the lookup only.
std::optional<std::string> running_chat_owner(AgentRegistry& registry, const std::string& run_id);

}  // namespace qm::agent_session
