// The conversation locks of the cloud bridge: one per workspace for its
// session registry, one per shared conversation. Order: a workspace's
// registry lock before any conversation lock of it, a conversation lock
// before the registry lock of CloudBridgeState or the agent registry's lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "cloud_bridge/registry.h"

namespace qm::cloud_bridge {

// "<workspace id>:registry": reconciliations of one workspace, one at a time.
std::string registry_conversation_key(std::string_view workspace_id);
// "<workspace id>:<session id>": one shared conversation (hand-over and
// checkpoints). Callers pass the canonical forms of both ids.
std::string session_conversation_key(std::string_view workspace_id, std::string_view session_id);

// The lock of `key`, made on first use. Only the short-held lock of the map
// is taken here, so the caller locks the returned mutex after it returns.
std::shared_ptr<std::mutex> conversation_lock(CloudBridgeState& state, const std::string& key);

// Holds the conversation lock of `key` for its lifetime.
class ConversationGuard {
 public:
  ConversationGuard(CloudBridgeState& state, const std::string& key)
      : mutex_(conversation_lock(state, key)), guard_(*mutex_) {}

 private:
  std::shared_ptr<std::mutex> mutex_;
  std::lock_guard<std::mutex> guard_;
};

}  // namespace qm::cloud_bridge
