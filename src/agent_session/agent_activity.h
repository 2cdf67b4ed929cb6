// What the agent of a bound terminal is doing, from the provider's own logs
// of the bound session.
#pragma once

#include <string>

#include "agent_session/agent_registry.h"
#include "agent_session/session_binding.h"

namespace qm::agent_session {

struct AgentActivity {
  // "running", "idle", "stopped", "failed", "awaitingApproval",
  // "awaitingInput" or "unknown".
  std::string state = "unknown";
  // The history was recognised as the bound session.
  bool evidence_matches = false;
};

// Never fails: unreadable or contradictory evidence gives "unknown".
AgentActivity derive_agent_activity(const SessionBinding& binding);

// Whether the bound history shows a finished turn. The caller holds the chat
// lock.
bool detect_turn_completion(AgentRegistry& registry, const std::string& client_id, const std::string& terminal_id);

}  // namespace qm::agent_session
