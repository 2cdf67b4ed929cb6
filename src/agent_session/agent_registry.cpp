#include "agent_session/agent_registry.h"

namespace qm::agent_session {

class AgentRegistry {};

std::shared_ptr<AgentRegistry> new_agent_registry() { return std::make_shared<AgentRegistry>(); }

}  // namespace qm::agent_session
