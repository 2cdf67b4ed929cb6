#include "agent_session/agent_registry.h"

namespace qm::agent_session {

std::shared_ptr<AgentRegistry> new_agent_registry(std::string execution_context_id) {
  auto registry = std::make_shared<AgentRegistry>();
  registry->execution_context_id = std::move(execution_context_id);
  return registry;
}

}  // namespace qm::agent_session
