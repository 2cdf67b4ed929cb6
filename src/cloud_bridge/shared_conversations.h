// Shared conversations between Macs: which conversation a request comes
// from, the daemon's copy of the cloud's session registry and its
// reconciliation (the hand-over of native processes included), claims, and
// requests forwarded to the Mac attached to a mirror.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cloud_bridge/registry.h"
#include "terminal_control/forwarding.h"
#include "wire/rpc.h"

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

// `caller` holds "terminal_id" and "chat_run_id" (each a JSON value or
// null): a terminal's binding, else a Chat run that has learned its provider
// session; a terminal without a binding gives none without trying the run.
// No registry means no conversation. Takes and releases the registry's lock
// itself, so callers must hold no other lock.
std::optional<ConversationIdentity> resolve_caller_conversation(agent_session::AgentRegistry* agents,
                                                                const Json& caller);

// True when the session's native reference names the same conversation.
bool conversation_identity_matches(const Session& session, const ConversationIdentity& identity);

// The session is the caller's: its native reference names the caller's
// terminal or Chat run, or the caller's conversation.
bool session_matches_caller(const Json& params, const std::optional<ConversationIdentity>& identity,
                            const Session& session);

// A copy of the caller's session among the workspace's shared and then
// retired sessions. A Chat run started for a shared session is looked up by
// that session's key alone. Takes the agent registry's lock; the caller
// holds no lock.
std::optional<Session> find_caller_shared_session(CloudBridgeState& state, const Workspace& workspace,
                                                  const Json& params);

// The workspace's root is a leading part of `path` (by components).
bool workspace_contains_path(std::string_view path, const Workspace& workspace);

// The job was started for the session: tagged with it, started from
// `origin` ("terminal_id:<id>" or "chat_run_id:<id>"), or started by the
// session's native conversation.
bool job_belongs_to_conversation(const JobRoute& job, const Session& session, std::string_view origin);

// Reconciles the local registry of `workspace` with `sessions` at the
// cloud's `revision`: an older revision changes nothing; each session is
// stored and its native process handed to its holder (a failure of one
// session is logged, and a failed hand-over kept in its native reference as
// `live` false and `attachment_error`); with `full`, sessions not listed are
// retired. Gives the workspace as it then is, or why the whole call failed.
// Takes the workspace's registry conversation lock; the caller holds no lock.
TextResult<Workspace> attach_shared_conversation(CloudBridgeState& state, const Workspace& workspace,
                                                 const std::vector<Session>& sessions, uint64_t revision, bool full);

// Refreshes the workspace's shared sessions from the cloud API's state; a
// workspace without relay settings comes back unchanged and unasked. A
// revoked access retires every session and is no error; any other failure
// of the call changes nothing. The call is made before any lock is taken.
TextResult<Workspace> fetch_cloud_session_registry(CloudBridgeState& state, const Workspace& workspace);

// Claims `params.session_id` for the caller with `params.ticket` through the
// cloud API and attaches it. Gives the claimed session, or the claim's
// refusal (a failed hand-over of the session included).
TextResult<Session> claim_shared_conversation(CloudBridgeState& state, const Workspace& workspace,
                                              const std::string& client_id, const Json& params);

// The workspace's shared sessions as one compact object from key to session
// (members in their order), kept to the keys that `session_ids` lists byte
// for byte when it is an array.
std::string write_shared_sessions(const Workspace& workspace, const Json* session_ids);
// The same of the workspace as the local registry holds it now, written
// under the registry lock; "Cloud workspace has no local bridge" when gone.
TextResult<std::string> write_local_shared_sessions(CloudBridgeState& state, std::string_view workspace_id,
                                                    const Json* session_ids);

inline constexpr int32_t kAttachedMacUnavailable = -32005;
inline constexpr int32_t kAttachedMacUnconfirmed = -32006;

// Sends {action "cloud_bridge", workspace_id, attachment_token, method,
// params} to the mirror's Mac as terminal control and waits up to `seconds`
// (a limit too large for the clock waits without end). The Mac's result or
// error unchanged; -32005 when the Mac is not connected; -32006 when it did
// not answer in time (the request may still have been carried out).
RpcResult forward_to_attached_mac(terminal_control::ControlRoute route, const std::string& workspace_id,
                                  const Mirror& mirror, const std::string& method, const Json& params,
                                  uint64_t seconds);

// The same through the state's forwarder; -32005 when the daemon set none.
RpcResult forward_to_mirror(CloudBridgeState& state, const std::string& workspace_id, const Mirror& mirror,
                            const std::string& method, const Json& params, uint64_t seconds);

}  // namespace qm::cloud_bridge
