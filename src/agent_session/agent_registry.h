#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace qm::agent_session {

// The agent-session registry. Until agent sessions exist it carries only the
// execution context id that launched agents and session records are given.
class AgentRegistry {
 public:
  std::mutex lock;  // the agent-session lock
  std::string execution_context_id;  // "remote:<uuid>"
};

// Creates the empty AgentRegistry held by ServerState.
std::shared_ptr<AgentRegistry> new_agent_registry(std::string execution_context_id = {});

}  // namespace qm::agent_session
