#include "cloud_bridge/shared_conversations.h"

#include <mutex>

#include "agent_session/agent_registry.h"
#include "cloud_bridge/cloud_api.h"

namespace qm::cloud_bridge {

std::string normalize_provider_name(std::string_view provider) {
  if (provider == "claudeCode") return "claude";
  return std::string(provider);
}

std::optional<ConversationIdentity> resolve_caller_conversation(agent_session::AgentRegistry* agents,
                                                                const Json& caller) {
  if (agents == nullptr) return std::nullopt;
  auto& registry = *agents;
  std::lock_guard<std::mutex> chat(registry.lock);
  auto terminal = caller.find("terminal_id");
  if (terminal != caller.end() && terminal->is_string()) {
    // Session bindings of terminals are not recorded by this build.
    return std::nullopt;
  }
  auto run_id = caller.find("chat_run_id");
  if (run_id == caller.end() || !run_id->is_string()) return std::nullopt;
  auto it = registry.runs.find(run_id->get<std::string>());
  if (it == registry.runs.end()) return std::nullopt;
  std::lock_guard<std::mutex> guard(it->second->lock);
  if (it->second->provider_session_id.empty()) return std::nullopt;
  return ConversationIdentity{it->second->provider, it->second->provider_session_id};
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

TextResult<Workspace> fetch_cloud_session_registry(CloudBridgeState& state, const Workspace& workspace) {
  if (!workspace.relay) return workspace;
  auto answer = call_cloud_api(*workspace.relay, workspace.id, "GET", "state", Json::object());
  if (!answer.ok()) return TextResult<Workspace>::failure(answer.error());
  return workspace;
}

}  // namespace qm::cloud_bridge
