#include "agent_session/chat_origin.h"

namespace qm::agent_session {

std::optional<std::string> running_chat_owner(AgentRegistry& registry, const std::string& run_id) {
  std::shared_ptr<ChatRun> run;
  {
    std::lock_guard<std::mutex> guard(registry.lock);
    auto it = registry.runs.find(run_id);
    if (it == registry.runs.end()) return std::nullopt;
    run = it->second;
    // The run lock is taken under the chat lock, in the registry's order.
    std::lock_guard<std::mutex> run_guard(run->lock);
    if (run->completed) return std::nullopt;
    return run->owner_client_id;
  }
}

}  // namespace qm::agent_session
