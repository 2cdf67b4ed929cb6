#include "agent_session/chat_origin.h"

namespace qm::agent_session {

// The chat registry keeps no runs yet, so no request comes from a running chat.
std::optional<std::string> running_chat_owner(AgentRegistry& registry, const std::string&) {
  std::lock_guard<std::mutex> guard(registry.lock);
  return std::nullopt;
}

}  // namespace qm::agent_session
