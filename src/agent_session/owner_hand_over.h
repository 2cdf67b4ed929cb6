// Moving a conversation's native owners to another client: a shared
// conversation changes hands between Macs, and its Chat runs and terminal
// bindings follow the Mac that holds it.
#pragma once

#include <string>

#include "agent_session/agent_registry.h"

namespace qm::agent_session {

// Makes `new_owner` the owner of the binding of `terminal_id`; a change of
// owner bumps the binding's revision by one. False when the terminal has no
// binding. The caller holds the chat lock.
bool hand_over_session_binding(AgentRegistry& registry, const std::string& terminal_id, const std::string& new_owner);

// Makes `new_owner` the owner of the run; its later events go to that
// client. Takes the run's lock; the caller holds the chat lock.
void hand_over_chat_run(ChatRun& run, const std::string& new_owner);

}  // namespace qm::agent_session
