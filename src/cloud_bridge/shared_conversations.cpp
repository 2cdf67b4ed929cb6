#include "cloud_bridge/shared_conversations.h"

#include "dispatch/server_state.h"

namespace qm::cloud_bridge {

std::string normalize_provider_name(std::string_view provider) {
  if (provider == "claudeCode") return "claude";
  return std::string(provider);
}

std::optional<ConversationIdentity> resolve_caller_conversation(ServerState& state, const Json&) {
  // The agent registry records no session bindings or chat runs yet, so no
  // caller can be tied to a provider conversation; matching falls back to the
  // terminal and run ids alone.
  (void)state;
  return std::nullopt;
}

bool conversation_identity_matches(const Session& session, const ConversationIdentity& identity) {
  const Json& native = session.native_reference;
  if (!native.is_object()) return false;
  std::string provider;
  if (auto it = native.find("provider"); it != native.end() && it->is_string()) provider = it->get<std::string>();
  if (normalize_provider_name(provider) != normalize_provider_name(identity.provider)) return false;
  auto sid = native.find("provider_session_id");
  return sid != native.end() && sid->is_string() && sid->get<std::string>() == identity.provider_session_id;
}

}  // namespace qm::cloud_bridge
