#pragma once

#include <memory>

namespace qm::agent_session {

class AgentRegistry;

// Creates the empty AgentRegistry held by ServerState.
std::shared_ptr<AgentRegistry> new_agent_registry();

}  // namespace qm::agent_session
