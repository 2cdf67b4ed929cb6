/*
 * Judges from the registry's session records whether a client may act on a conversation or join
 * one. Both checks scan the workspaces under the records lock and compare a session's active
 * client with the asking one. They lean opposite ways: control is allowed unless a matching
 * session objects, while joining a named session is refused unless that session agrees.
 */
#include "cloud_bridge/ownership.h"

#include <mutex>

#include "cloud_bridge/shared_conversations.h"

namespace qm::cloud_bridge {

namespace {

// Two nulls are not equal here, so a caller without a terminal does not match every session that
// lacks one too.
bool is_text_equal(const Json& value, const Json& other) {
  return value.is_string() && other.is_string() &&
         value.get_ref<const std::string&>() == other.get_ref<const std::string&>();
}

}  // namespace

bool conversation_control_allowed(CloudBridgeState& bridge, agent_session::AgentRegistry* agents,
                                  const ConversationCaller& caller, const std::string& client_id) {
  Json named = Json::object();
  named["terminal_id"] = caller.terminal_id;
  named["chat_run_id"] = caller.run_id;
  // Resolved before the records lock: it takes the agent registry's lock.
  const auto identity = resolve_caller_conversation(agents, named);

  auto matches = [&](const Session& session) {
    const Json& native = session.native_reference;
    if (is_text_equal(caller.terminal_id, json_member_or_null(native, "terminal_id"))) return true;
    if (is_text_equal(caller.run_id, json_member_or_null(native, "run_id"))) return true;
    return identity && conversation_identity_matches(session, *identity);
  };
  auto controlled_by_caller = [&](const Session& session) {
    // A session with no active client is held by nobody, so a match on it refuses every client.
    return session.active_client_id && *session.active_client_id == client_id;
  };

  std::lock_guard<std::mutex> guard(bridge.records_lock);
  for (const auto& [workspace_id, workspace] : bridge.records.workspaces) {
    if (!workspace.relay) continue;
    for (const auto* sessions : {&workspace.sessions, &workspace.retired_sessions}) {
      for (const auto& [session_id, session] : *sessions) {
        // One objection settles it: a caller matched by two sessions needs this client active in
        // both.
        if (matches(session) && !controlled_by_caller(session)) return false;
      }
    }
  }
  return true;
}

bool shared_conversation_attach_allowed(CloudBridgeState& bridge, const std::optional<std::string>& shared_session_id,
                                        const Json& cwd, const std::string& client_id) {
  if (!shared_session_id) return true;
  std::lock_guard<std::mutex> guard(bridge.records_lock);
  for (const auto& [workspace_id, workspace] : bridge.records.workspaces) {
    for (const auto& [session_id, session] : workspace.sessions) {
      if (session.id != *shared_session_id) continue;
      if (!session.active_client_id || *session.active_client_id != client_id) return false;
      // Compared as JSON, so unlike the ids above, a null `cwd` equals a missing one.
      return json_member_or_null(session.native_reference, "cwd") == cwd;
    }
  }
  return false;
}

}  // namespace qm::cloud_bridge
