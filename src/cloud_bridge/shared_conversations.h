// Which shared conversation a request comes from, as the router's ownership
// checks need it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cloud_bridge/registry.h"
#include "base/json.h"

namespace qm::agent_session {
class AgentRegistry;
}

namespace qm::cloud_bridge {

// The provider conversation a terminal or Chat run belongs to.
struct ConversationIdentity {
  std::string provider;
  std::string provider_session_id;
};

// "claude" for "claudeCode"; every other name unchanged.
std::string normalize_provider_name(std::string_view provider);

// `caller` holds "terminal_id" and "chat_run_id" (each a JSON value or null).
// No registry means no conversation. Takes and releases the registry's lock itself, so callers
// must hold no other lock.
std::optional<ConversationIdentity> resolve_caller_conversation(agent_session::AgentRegistry* agents,
                                                                const Json& caller);

// True when the session's native reference names the same conversation.
bool conversation_identity_matches(const Session& session, const ConversationIdentity& identity);

// Refreshes the workspace's shared sessions from the cloud API's state; a
// workspace without relay settings comes back unchanged. For now the state
// is fetched (its error text returned) and nothing is applied.
TextResult<Workspace> fetch_cloud_session_registry(CloudBridgeState& state, const Workspace& workspace);

}  // namespace qm::cloud_bridge
