/*
 * Builds the lock keys and hands out one shared mutex for each key, so that holders of equal keys
 * wait for each other.
 */
#include "cloud_bridge/shared/conversation_locks.h"

namespace qm::cloud_bridge {

std::string registry_conversation_key(std::string_view workspace_id) {
  return std::string(workspace_id) + ":registry";
}

std::string session_conversation_key(std::string_view workspace_id, std::string_view session_id) {
  std::string key(workspace_id);
  key += ':';
  key += session_id;
  return key;
}

std::shared_ptr<std::mutex> conversation_lock(CloudBridgeState& state, const std::string& key) {
  std::lock_guard<std::mutex> guard(state.conversation_locks_lock);
  // A new key gets a null pointer here, which the next line fills.
  auto& slot = state.conversation_locks[key];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

}  // namespace qm::cloud_bridge
