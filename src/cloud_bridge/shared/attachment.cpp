// The daemon's copy of the cloud's shared-session registry: reconciliation,
// the full refresh and the claim of one session.
#include <set>

#include "base/log.h"
#include "cloud_bridge/cloud_api.h"
#include "cloud_bridge/request_params.h"
#include "cloud_bridge/shared/conversation_locks.h"
#include "cloud_bridge/shared/ids.h"
#include "cloud_bridge/shared/json_text.h"
#include "cloud_bridge/shared/native_hand_over.h"
#include "cloud_bridge/shared_conversations.h"

namespace qm::cloud_bridge {
namespace {

constexpr const char kWorkspaceDisappeared[] = "Cloud workspace disappeared";
// Errors of the cloud API that start with this text make the refresh retire the workspace's
// sessions; other errors leave the registry as it was.
constexpr const char kRevokedPrefix[] = "cloud_access_revoked:";

// The registered entry of a workspace; the caller holds the registry lock.
Workspace* registered_workspace(CloudBridgeState& state, const std::string& workspace_id) {
  // The lookup is by exact text, so the id must be spelled as in the registry. The pointer must
  // not be used after the lock is released, as the workspace may be removed then.
  auto it = state.records.workspaces.find(workspace_id);
  return it == state.records.workspaces.end() ? nullptr : &it->second;
}

// Keeps the session's record under its key but clears its active client, user and device, so a
// retired session names no holder. A later attachment of the same id takes it out of the retired
// ones again.
void retire_session(Workspace& workspace, const std::string& key, Session session) {
  session.active_client_id.reset();
  session.active_user_id.reset();
  session.active_device_id.reset();
  workspace.retired_sessions[key] = std::move(session);
}

// Job routes started from the session's terminal or Chat run carry the
// session from now on. The caller holds the registry lock.
void tag_job_routes(CloudBridgeState& state, const std::string& workspace_id, const Session& session) {
  // The origins are spelled as job routes store them: a terminal_id of t1 gives "terminal_id:t1".
  // An origin that stays empty is left out of the comparison below, otherwise it would match
  // routes that have no origin.
  std::string terminal_origin, run_origin;
  if (const std::string* id = text_member(session.native_reference, "terminal_id")) terminal_origin = "terminal_id:" + *id;
  if (const std::string* id = text_member(session.native_reference, "run_id")) run_origin = "chat_run_id:" + *id;
  if (terminal_origin.empty() && run_origin.empty()) return;
  for (auto& [key, route] : state.records.jobs) {
    // Job routes may spell the workspace id in another UUID form, so plain equality would miss
    // some.
    if (!cloud_ids_equal(route.workspace, workspace_id)) continue;
    if ((!terminal_origin.empty() && route.origin == terminal_origin) ||
        (!run_origin.empty() && route.origin == run_origin)) {
      route.shared_session_id = session.id;
    }
  }
}

// The outcome of a hand-over written into the session's native reference.
void record_hand_over(Session& session, const TextResult<Json>& handed) {
  // Success replaces the reference with the one the hand-over built. That one began as a copy of
  // the old reference, so an error left by an earlier attempt has to be erased here.
  if (handed.ok()) {
    session.native_reference = handed.value();
    session.native_reference.erase("attachment_error");
    return;
  }
  Json& native = session.native_reference;
  // A missing reference becomes an object so that the error has a place to go; other values that
  // are not objects are left alone, since members cannot be set on them.
  if (native.is_null()) native = Json::object();
  if (!native.is_object()) {
    log_line("cloud attachment keeps a native reference that is not an object as it is");
    return;
  }
  native["live"] = false;
  // The error is stored with the session because claim_shared_conversation reads it back from
  // there to report the failure.
  native["attachment_error"] = handed.error();
}

// One session of a reconciliation, under its conversation lock. Gives the
// session's failure; the registry keeps what was stored before it.
TextError attach_session(CloudBridgeState& state, const std::string& workspace_id, Session session) {
  // The canonical form serves the lock key alone, so that all spellings of one id share a lock.
  // The session maps are keyed by session.id as it stands.
  auto canonical = canonical_uuid_text(session.id);
  if (!canonical) return std::string("Invalid shared session identity");
  ConversationGuard conversation(state, session_conversation_key(workspace_id, *canonical));

  auto copy = find_local_bridge(state, workspace_id);
  if (!copy.ok()) return copy.error();
  // Only a higher stored epoch refuses the session: with 5 stored, 4 is stale, while 5 is applied
  // again.
  if (auto it = copy.value().sessions.find(session.id); it != copy.value().sessions.end() &&
                                                      it->second.epoch > session.epoch) {
    return std::string("Stale cloud attachment");
  }
  {
    // The session is stored before the hand-over, then the registry lock is released, because the
    // hand-over takes the locks of the agent and terminal registries. The conversation lock stays
    // held throughout.
    std::lock_guard<std::mutex> guard(state.records_lock);
    Workspace* entry = registered_workspace(state, workspace_id);
    if (!entry) return std::string(kWorkspaceDisappeared);
    entry->retired_sessions.erase(session.id);
    entry->sessions[session.id] = session;
    if (auto failed = save_registry(state)) return failed;
  }
  // Without an active client there is nobody to hand the process to, and the session as stored
  // above is the final state.
  if (!session.active_client_id) return std::nullopt;

  const auto handed =
      hand_over_native_process(state, copy.value().root, *session.active_client_id, session.native_reference);
  record_hand_over(session, handed);
  {
    std::lock_guard<std::mutex> guard(state.records_lock);
    // The entry is looked up anew, since the workspace may have been removed while the registry
    // lock was free.
    Workspace* entry = registered_workspace(state, workspace_id);
    if (!entry) return std::string(kWorkspaceDisappeared);
    // A newer epoch stored in the meantime wins; writing this session over it would bring back an
    // older holder.
    if (auto it = entry->sessions.find(session.id); it != entry->sessions.end() && it->second.epoch > session.epoch) {
      return std::string("Cloud attachment changed during transfer");
    }
    // This second store adds the outcome of the hand-over, and it happens for a failed one too.
    // The failure itself is returned only after the registry has been saved.
    entry->sessions[session.id] = session;
    tag_job_routes(state, workspace_id, session);
    if (auto failed = save_registry(state)) return failed;
  }
  if (!handed.ok()) return handed.error();
  return std::nullopt;
}

// `sessions` of a cloud answer, or nothing when it is not an array of
// valid sessions.
std::optional<std::vector<Session>> read_cloud_sessions(const Json& answer) {
  const Json* listed = json_member(answer, "sessions");
  if (!listed || !listed->is_array()) return std::nullopt;
  std::vector<Session> sessions;
  sessions.reserve(listed->size());
  for (const Json& element : *listed) {
    auto session = read_cloud_session(element);
    // One invalid element rejects the whole list. If it were skipped, a full reconciliation would
    // take its session for a missing one and retire it.
    if (!session) return std::nullopt;
    sessions.push_back(std::move(*session));
  }
  return sessions;
}

}  // namespace

// Applies a list of sessions to the registry, one by one, then stores the revision. With `full`
// the list is taken as complete and sessions absent from it are retired; without it they stay. A
// session that fails is logged and does not stop the others.
TextResult<Workspace> attach_shared_conversation(CloudBridgeState& state, const Workspace& workspace,
                                                 const std::vector<Session>& sessions, uint64_t revision, bool full) {
  // Held to the end, so two reconciliations of one workspace cannot mix. It comes before the
  // conversation locks that attach_session takes, as the lock order asks.
  ConversationGuard registry_guard(state, registry_conversation_key(workspace.id));
  // The revision is compared with a fresh copy, because the caller's workspace may have been read
  // before another reconciliation finished.
  auto copy = find_local_bridge(state, workspace.id);
  if (!copy.ok()) return copy;
  // An outdated list changes nothing; an equal revision is applied again.
  if (revision < copy.value().registry_revision) return find_local_bridge(state, workspace.id);
  // The id as the registry's copy spells it, since registered_workspace needs the exact key.
  const std::string workspace_id = copy.value().id;

  // Ids are collected whether or not their attachment succeeds, so a session that fails below is
  // still listed and is not retired for it.
  std::set<std::string> listed;
  for (const Session& session : sessions) listed.insert(session.id);
  for (const Session& session : sessions) {
    if (auto failed = attach_session(state, workspace_id, session)) {
      log_line("cloud attachment could not rejoin its native process: " + *failed);
    }
  }

  std::lock_guard<std::mutex> guard(state.records_lock);
  Workspace* entry = registered_workspace(state, workspace_id);
  if (!entry) return TextResult<Workspace>::failure(kWorkspaceDisappeared);
  if (full) {
    for (auto it = entry->sessions.begin(); it != entry->sessions.end();) {
      if (listed.count(it->first)) {
        ++it;
        continue;
      }
      // The key is a reference into the map entry, so the entry may be erased only after this
      // call.
      retire_session(*entry, it->first, std::move(it->second));
      it = entry->sessions.erase(it);
    }
  }
  entry->registry_revision = revision;
  if (auto failed = save_registry(state)) return TextResult<Workspace>::failure(*failed);
  return *entry;
}

// Gets the workspace's sessions from the cloud and applies them as a complete list. A workspace
// without relay settings comes back unchanged, with no request made.
TextResult<Workspace> fetch_cloud_session_registry(CloudBridgeState& state, const Workspace& workspace) {
  using Outcome = TextResult<Workspace>;
  if (!workspace.relay) return workspace;
  auto answer = call_cloud_api(*workspace.relay, workspace.id, "GET", "state", Json::object());
  if (!answer.ok()) {
    if (answer.error().rfind(kRevokedPrefix, 0) != 0) return Outcome::failure(answer.error());
    // The sharing access is gone: every shared session is retired.
    auto current = find_local_bridge(state, workspace.id);
    if (!current.ok()) return current;
    // Passing the stored revision back gets past the check for outdated lists, since 7 is not
    // below 7. The empty list with `full` set then retires every session.
    const uint64_t revision = current.value().registry_revision;
    return attach_shared_conversation(state, current.value(), {}, revision, true);
  }
  auto sessions = read_cloud_sessions(answer.value());
  if (!sessions) return Outcome::failure("Invalid cloud session registry");
  auto revision = json_u64(answer.value(), "registry_revision");
  if (!revision) return Outcome::failure("Upgrade the cloud sharing API before attaching a Mac");
  return attach_shared_conversation(state, workspace, *sessions, *revision, true);
}

// Redeems a ticket at the cloud and attaches the one session that the request names. The checks on
// the answer all come before the registry is touched.
TextResult<Session> claim_shared_conversation(CloudBridgeState& state, const Workspace& workspace,
                                              const std::string& client_id, const Json& params) {
  using Outcome = TextResult<Session>;
  if (!workspace.relay) return Outcome::failure("This workspace has not enabled sharing");
  auto ticket = require_string_param(params, "ticket");
  if (!ticket.ok()) return Outcome::failure(ticket.error());
  auto answer = call_cloud_api(*workspace.relay, workspace.id, "POST", "claim", Json{{"ticket", ticket.value()}});
  if (!answer.ok()) return Outcome::failure(answer.error());
  const Json& claim = answer.value();

  const std::string* claimed_for = text_member(claim, "client_id");
  if (!claimed_for || *claimed_for != client_id) return Outcome::failure("The claim belongs to another Mac");
  auto session_id = require_string_param(params, "session_id");
  if (!session_id.ok()) return Outcome::failure(session_id.error());
  const Json* listed = json_member(claim, "sessions");
  const Json* named = nullptr;
  // The answer may list several sessions, and the first whose id matches in any UUID spelling is
  // taken. A list that is absent or not an array counts as naming none.
  if (listed && listed->is_array()) {
    for (const Json& element : *listed) {
      const std::string* id = text_member(element, "id");
      if (id && cloud_ids_equal(*id, session_id.value())) {
        named = &element;
        break;
      }
    }
  }
  if (!named) return Outcome::failure("The claim names another conversation");
  auto session = read_cloud_session(*named);
  if (!session) return Outcome::failure("Invalid claim");
  auto revision = json_u64(claim, "registry_revision");
  if (!revision) return Outcome::failure("Missing registry revision");

  // The list holds one session and is not complete, so the workspace's other sessions must stay as
  // they are.
  auto attached = attach_shared_conversation(state, workspace, {*session}, *revision, false);
  if (!attached.ok()) return Outcome::failure(attached.error());
  // Attaching only logs the failure of a single session, so success has to be read from the stored
  // registry. The session can be absent there when a newer revision was already in place.
  auto stored = attached.value().sessions.find(session->id);
  if (stored == attached.value().sessions.end()) return Outcome::failure("Cloud claim was superseded");
  // Left by record_hand_over when the native process could not be handed over; the claim then
  // fails with that text although the session is stored.
  if (const std::string* failed = text_member(stored->second.native_reference, "attachment_error")) {
    return Outcome::failure(*failed);
  }
  return stored->second;
}

}  // namespace qm::cloud_bridge
