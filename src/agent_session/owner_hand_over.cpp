/*
 * Rewrites the owner id of a terminal's binding or of a chat run, and advances the binding's
 * frontend revision under the frontend's lock.
 */
#include "agent_session/owner_hand_over.h"

#include <mutex>

namespace qm::agent_session {

bool hand_over_session_binding(AgentRegistry& registry, const std::string& terminal_id, const std::string& new_owner) {
  auto it = registry.bindings.find(terminal_id);
  if (it == registry.bindings.end()) return false;
  SessionBinding& binding = it->second;
  // Repeating a hand-over to the same owner succeeds and leaves the revision alone.
  if (binding.owner_client_id == new_owner) return true;
  binding.owner_client_id = new_owner;
  std::lock_guard<std::mutex> guard(binding.frontend->lock);
  binding.frontend->revision = next_revision(binding.frontend->revision);
  return true;
}

void hand_over_chat_run(ChatRun& run, const std::string& new_owner) {
  std::lock_guard<std::mutex> guard(run.lock);
  run.owner_client_id = new_owner;
}

}  // namespace qm::agent_session
