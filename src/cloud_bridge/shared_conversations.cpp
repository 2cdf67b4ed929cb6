/*
 * Works out which shared session a terminal, Chat run or job belongs to, and writes a workspace's
 * shared sessions as JSON text. A caller's ids lead to a session in two ways: directly, through
 * the ids in its native reference or a run's tag, or through the provider conversation that the
 * agent registry knows for them. Where a run is read, the agent registry's lock is taken first and
 * the run's own lock inside it. The matching functions work on the workspace, session or job they
 * are given and take no lock for it.
 */
#include "cloud_bridge/shared_conversations.h"

#include <memory>
#include <mutex>

#include "agent_session/agent_registry.h"
#include "base/paths.h"
#include "cloud_bridge/shared/ids.h"
#include "cloud_bridge/shared/json_text.h"

namespace qm::cloud_bridge {

// The match is exact and case-sensitive. Comparisons pass both sides through here, so a stored
// "claudeCode" equals a caller's "claude".
std::string normalize_provider_name(std::string_view provider) {
  if (provider == "claudeCode") return "claude";
  return std::string(provider);
}

std::optional<ConversationIdentity> resolve_caller_conversation(agent_session::AgentRegistry* agents,
                                                                const Json& caller) {
  if (agents == nullptr) return std::nullopt;
  auto& registry = *agents;
  std::lock_guard<std::mutex> chat(registry.lock);
  if (const std::string* terminal_id = text_member(caller, "terminal_id")) {
    auto binding = registry.bindings.find(*terminal_id);
    if (binding == registry.bindings.end()) return std::nullopt;
    return ConversationIdentity{binding->second.provider, binding->second.provider_session_id};
  }
  const std::string* run_id = text_member(caller, "chat_run_id");
  if (!run_id) return std::nullopt;
  auto it = registry.runs.find(*run_id);
  if (it == registry.runs.end()) return std::nullopt;
  std::lock_guard<std::mutex> guard(it->second->lock);
  // An empty id must not leave here as an identity: it could compare equal to a session whose
  // reference holds an empty id too.
  if (it->second->provider_session_id.empty()) return std::nullopt;
  return ConversationIdentity{it->second->provider, it->second->provider_session_id};
}

bool conversation_identity_matches(const Session& session, const ConversationIdentity& identity) {
  const Json& native = session.native_reference;
  const std::string* provider = text_member(native, "provider");
  // A missing provider counts as an empty name, so it matches only an identity whose provider is
  // empty as well.
  if (normalize_provider_name(provider ? *provider : std::string()) != normalize_provider_name(identity.provider)) {
    return false;
  }
  const std::string* session_id = text_member(native, "provider_session_id");
  return session_id && *session_id == identity.provider_session_id;
}

bool session_matches_caller(const Json& params, const std::optional<ConversationIdentity>& identity,
                            const Session& session) {
  const Json& native = session.native_reference;
  const std::string* terminal_id = text_member(params, "terminal_id");
  // A different terminal id does not rule the session out; the run id and then the conversation
  // are still tried.
  if (terminal_id) {
    const std::string* bound = text_member(native, "terminal_id");
    if (bound && *bound == *terminal_id) return true;
  }
  const std::string* run_id = text_member(params, "chat_run_id");
  if (run_id) {
    const std::string* bound = text_member(native, "run_id");
    if (bound && *bound == *run_id) return true;
  }
  return identity && conversation_identity_matches(session, *identity);
}

std::optional<Session> find_caller_shared_session(CloudBridgeState& state, const Workspace& workspace,
                                                  const Json& params) {
  // Held to the end of the function, so the registry outlives the raw pointer passed on below.
  // When it is gone, only ids in the native references can match.
  auto agents = state.agents.lock();
  if (const std::string* run_id = text_member(params, "chat_run_id"); run_id && agents) {
    std::optional<std::string> shared_id;
    {
      // This scope must end before resolve_caller_conversation, which locks the same non-recursive
      // mutex.
      std::lock_guard<std::mutex> chat(agents->lock);
      auto it = agents->runs.find(*run_id);
      if (it != agents->runs.end()) {
        std::lock_guard<std::mutex> guard(it->second->lock);
        shared_id = it->second->shared_session_id;
      }
    }
    if (shared_id) {
      // A tag found in neither map ends the search, even if some session's native reference would
      // match the run.
      if (auto s = workspace.sessions.find(*shared_id); s != workspace.sessions.end()) return s->second;
      if (auto s = workspace.retired_sessions.find(*shared_id); s != workspace.retired_sessions.end()) return s->second;
      return std::nullopt;
    }
  }
  const auto identity = resolve_caller_conversation(agents.get(), params);
  for (const auto* sessions : {&workspace.sessions, &workspace.retired_sessions}) {
    for (const auto& [key, session] : *sessions) {
      if (session_matches_caller(params, identity, session)) return session;
    }
  }
  return std::nullopt;
}

// Comparing whole components keeps siblings apart: root /a/b contains /a/b and /a/b/c, but not
// /a/bc. A root without components contains every path.
bool workspace_contains_path(std::string_view path, const Workspace& workspace) {
  const auto root = path_components(workspace.root);
  const auto parts = path_components(path);
  if (root.size() > parts.size()) return false;
  for (size_t i = 0; i < root.size(); ++i) {
    if (root[i] != parts[i]) return false;
  }
  return true;
}

bool job_belongs_to_conversation(const JobRoute& job, const Session& session, std::string_view origin) {
  if (job.shared_session_id && *job.shared_session_id == session.id) return true;
  // Without the empty check, a caller with no origin would match jobs whose origin is empty text.
  if (!origin.empty() && job.origin == origin) return true;
  if (!job.native_identity) return false;
  return conversation_identity_matches(session, ConversationIdentity{job.native_identity->first,
                                                                     job.native_identity->second});
}

std::string write_shared_sessions(const Workspace& workspace, const Json* session_ids) {
  // A null pointer or a non-array keeps every session, while an empty array keeps none and gives
  // "{}".
  const bool filtered = session_ids && session_ids->is_array();
  auto kept = [&](const std::string& key) {
    if (!filtered) return true;
    for (const Json& id : *session_ids) {
      if (id.is_string() && id.get_ref<const std::string&>() == key) return true;
    }
    return false;
  };
  std::string text = "{";
  text.reserve(256 * workspace.sessions.size());
  for (const auto& [key, session] : workspace.sessions) {
    if (!kept(key)) continue;
    // A length of 1 means only the brace is written. Testing the text rather than a position keeps
    // commas right when leading sessions are skipped.
    if (text.size() > 1) text += ',';
    text += dump_json(Json(key));
    text += ':';
    text += write_cloud_session_text(session);
  }
  text += '}';
  return text;
}

TextResult<std::string> write_local_shared_sessions(CloudBridgeState& state, std::string_view workspace_id,
                                                    const Json* session_ids) {
  std::lock_guard<std::mutex> guard(state.records_lock);
  for (const auto& [key, workspace] : state.records.workspaces) {
    // `workspace` refers into the registry, so the text is finished before the guard lets go.
    if (cloud_ids_equal(workspace.id, workspace_id)) return write_shared_sessions(workspace, session_ids);
  }
  return TextResult<std::string>::failure("Cloud workspace has no local bridge");
}

}  // namespace qm::cloud_bridge
