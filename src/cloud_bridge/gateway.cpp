/*
 * Answers calls from a cloud agent's terminal or Chat that concern the Mac mirroring its
 * workspace. Each call is first resolved to a workspace, an optional shared session and one target
 * mirror; then the method name picks a handler. Handlers work on copies in that context and take
 * the registry lock again to read or change live records. The lock is released before anything is
 * forwarded to a Mac. Sync status is answered from the copies alone, while the other operations
 * can reach the Mac.
 */
#include "cloud_bridge/gateway.h"

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <variant>

#include "agent_session/agent_registry.h"
#include "base/paths.h"
#include "cloud_bridge/request_params.h"
#include "cloud_bridge/shared/ids.h"
#include "cloud_bridge/shared_conversations.h"
#include "cloud_bridge/snapshot_transfer.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_registry.h"
#include "terminal_control/forwarding.h"

namespace qm::cloud_bridge {
namespace {

constexpr int32_t kInvalidParams = -32602;

// Handlers also use this code for failed saves and snapshots, so the text is what tells the cases
// apart.
RpcResult invalid_params(std::string text) { return RpcResult::failure(kInvalidParams, std::move(text)); }

// Everything a call knows about its caller before the inner method runs.
struct CallContext {
  Workspace workspace;             // W, refreshed from the cloud
  std::optional<Session> session;  // S
  Mirror mirror;                   // M
  std::string method;
  Json params;  // p
};

// The working folder of the calling terminal or Chat run, while it lives.
std::optional<std::string> caller_folder(const Json& outer, terminal::TerminalRegistry& terminals,
                                         agent_session::AgentRegistry& agents) {
  // A string terminal ID settles the matter: if that terminal is gone, the Chat run is not tried
  // instead.
  const Json& terminal_id = json_member_or_null(outer, "terminal_id");
  if (terminal_id.is_string()) return terminal::live_terminal_cwd(terminals, terminal_id.get<std::string>());
  const Json& run_id = json_member_or_null(outer, "chat_run_id");
  if (!run_id.is_string()) return std::nullopt;
  // The registry lock is held while the run's own lock is taken, which keeps the run from being
  // removed in between. Code that needs both must take them in this order.
  std::lock_guard<std::mutex> chat(agents.lock);
  auto it = agents.runs.find(run_id.get<std::string>());
  if (it == agents.runs.end()) return std::nullopt;
  std::lock_guard<std::mutex> guard(it->second->lock);
  if (it->second->completed) return std::nullopt;
  return it->second->cwd;
}

std::optional<std::string> canonical_folder(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath resolves symbolic links and fails for a path that does not exist, so a deleted folder
  // counts as no folder. The result can then be compared with the canonical workspace roots.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// The registered workspace whose root holds `folder` with the most
// components.
std::optional<Workspace> deepest_workspace(CloudBridgeState& state, const std::string& folder) {
  std::lock_guard<std::mutex> registry(state.records_lock);
  // Points into the map and is valid only under the lock, so the result is returned as a copy.
  const Workspace* best = nullptr;
  size_t best_depth = 0;
  for (const auto& [key, workspace] : state.records.workspaces) {
    if (!workspace_contains_path(folder, workspace)) continue;
    const size_t depth = path_components(workspace.root).size();
    // With roots /work and /work/app, the folder /work/app/src lies in both, and /work/app wins
    // for its extra component. Testing `best` first lets a root of depth 0 be chosen too.
    if (!best || depth > best_depth) {
      best = &workspace;
      best_depth = depth;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::variant<CallContext, RpcResult> resolve_call_context(const Json& outer, CloudBridgeState& state,
                                                          terminal::TerminalRegistry& terminals,
                                                          agent_session::AgentRegistry& agents) {
  // The caller's origin is checked before any folder, registry or cloud lookup, so a refused
  // caller causes none of that work.
  auto owner = terminal_control::resolve_control_origin(outer, terminals, agents);
  if (auto* refused = std::get_if<RpcError>(&owner)) return RpcResult::failure(*refused);
  const std::string& owner_client_id = std::get<std::string>(owner);

  std::optional<std::string> folder;
  if (auto found = caller_folder(outer, terminals, agents)) folder = canonical_folder(*found);
  if (!folder) return invalid_params("Missing registered cloud worktree context");

  auto registered = deepest_workspace(state, *folder);
  if (!registered) return RpcResult::failure(kNoRegisteredMirror, "This cloud workspace has no registered local mirror");
  // No lock is held in this function at this point, as a blocking cloud call requires. Everything
  // below uses the refreshed copy, not `registered`.
  auto refreshed = fetch_cloud_session_registry(state, *registered);
  if (!refreshed.ok()) return RpcResult::failure(kAttachedMacUnavailable, refreshed.error());

  CallContext context;
  context.workspace = std::move(refreshed.value());
  context.session = find_caller_shared_session(state, context.workspace, outer);
  std::string target = owner_client_id;
  if (context.session) {
    // Checked before the attached Mac: a recorded attachment error refuses the call even if a
    // client is still listed as active.
    const Json& attachment_error = json_member_or_null(context.session->native_reference, "attachment_error");
    if (attachment_error.is_string()) {
      return RpcResult::failure(kAttachedMacUnavailable,
                                "local_unavailable: this shared conversation's native process is unavailable");
    }
    if (!context.session->active_client_id) {
      return RpcResult::failure(kAttachedMacUnavailable,
                                "local_unavailable: no Mac is attached to this shared conversation");
    }
    // In a shared conversation the Mac attached now takes the place of the caller's own client.
    target = *context.session->active_client_id;
  }
  auto mirror = context.workspace.mirrors.find(target);
  if (mirror == context.workspace.mirrors.end()) {
    return RpcResult::failure(kAttachedMacUnavailable, "The conversation has no connected Mac");
  }
  context.mirror = mirror->second;
  const Json& method = json_member_or_null(outer, "method");
  // A method that is not a string stays empty and ends as an unsupported operation.
  if (method.is_string()) context.method = method.get<std::string>();
  context.params = json_member_or_null(outer, "params");
  return context;
}

Json nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

RpcResult sync_status(const CallContext& call) {
  const Workspace& w = call.workspace;
  const Mirror& m = call.mirror;
  std::string status;
  // Latest "g2" with acknowledged "g1" is pending, and so is any outstanding request. With both
  // generations empty the test falls through to "unknown"; with both "g2" the Mac's own reported
  // status is used, or "applied" if there is none.
  if (m.requested || w.latest != m.acknowledged) {
    status = "pending";
  } else if (!w.latest) {
    status = "unknown";
  } else {
    status = m.acknowledged_status.value_or("applied");
  }
  return RpcResult::success(Json{{"status", status},
                                 {"generation", nullable(w.latest)},
                                 {"acknowledged_generation", nullable(m.acknowledged)},
                                 {"device", m.device},
                                 {"automatic", m.automatic},
                                 {"conflict_count", m.conflict_count}});
}

RpcResult sync_request(CloudBridgeState& state, const CallContext& call) {
  // The capture runs before the lock is taken here, and its generation is what the Mac is later
  // told to apply.
  auto snapshot = capture_and_record_snapshot(state, call.workspace);
  if (!snapshot.ok()) return invalid_params(snapshot.error());
  const std::string& generation = snapshot.value().generation;
  {
    std::lock_guard<std::mutex> registry(state.records_lock);
    // The context holds only copies, so the live entries are looked up again. If the workspace or
    // mirror has gone meanwhile, no request is marked.
    auto workspace = state.records.workspaces.find(call.workspace.id);
    if (workspace != state.records.workspaces.end()) {
      auto mirror = workspace->second.mirrors.find(call.mirror.client_id);
      // Marked and saved before forwarding, so the request stays on record and shows as pending
      // even if the Mac cannot be reached.
      if (mirror != workspace->second.mirrors.end()) mirror->second.requested = generation;
    }
    if (auto failed = save_registry(state)) return invalid_params(*failed);
  }
  const Json& enqueue = json_member_or_null(call.params, "enqueue");
  // Only a JSON true returns at once; 1 or "true" does not count, and the call then goes on to the
  // Mac.
  if (enqueue.is_boolean() && enqueue.get<bool>()) {
    return RpcResult::success(Json{{"status", "queued"}, {"generation", generation}, {"device", call.mirror.device}});
  }
  return forward_to_mirror(state, call.workspace.id, call.mirror, "sync.apply",
                           Json{{"generation", generation}, {"reason", "request"}}, kSyncRequestSeconds);
}

uint64_t unix_seconds_now() {
  // std::time gives -1 on failure, which would become a huge unsigned number; it is stored as 0
  // instead.
  const std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

// The start parameters as the Mac receives them: a shared conversation's
// admission keys are added. Non-object parameters cannot carry them.
std::optional<Json> admission_for(const Json& params, const std::optional<Session>& session) {
  Json admission = params;
  // Without a shared session the parameters pass unchanged, whatever their type.
  if (!session) return admission;
  if (admission.is_null()) admission = Json::object();
  if (!admission.is_object()) return std::nullopt;
  // These assignments replace keys of the same name sent by the caller, so the session's own
  // values count.
  admission["shared_session_id"] = session->id;
  admission["attachment_epoch"] = session->epoch;
  admission["device_id"] = nullable(session->active_device_id);
  return admission;
}

constexpr const char kNotAnObject[] = "Local command parameters must be a JSON object";

// Starts a command at most once per record: the request ID is the job's key, and a repeat with the
// same work reuses the stored route. The route is saved before it is forwarded, so a retry or
// follow-up can find it even when the Mac did not answer.
RpcResult command_start(CloudBridgeState& state, const CallContext& call, const Json& outer,
                        agent_session::AgentRegistry& agents) {
  const Json& p = call.params;
  // Measures the serialised parameters before anything is recorded; a request of exactly the limit
  // passes.
  if (dump_json(p).size() > kLocalCommandRequestLimit) {
    return invalid_params("Local command request exceeds 256 KiB");
  }
  if (!call.mirror.commands) {
    return RpcResult::failure(kAttachedMacUnavailable,
                              "local_permission_required: enable local commands for this cloud workspace on the Mac");
  }
  if (call.session && !p.is_object() && !p.is_null()) return invalid_params(kNotAnObject);
  auto request_id = require_string_param(p, "request_id");
  if (!request_id.ok()) return invalid_params(request_id.error());
  if (!canonical_uuid_text(request_id.value())) return invalid_params("Invalid command request ID");
  auto origin = resolve_job_caller(outer);
  if (!origin.ok()) return invalid_params(origin.error());
  const auto identity = resolve_caller_conversation(&agents, outer);

  JobRoute route;
  {
    // Held from lookup to save, so two calls with the same request ID cannot both create a route.
    std::lock_guard<std::mutex> registry(state.records_lock);
    auto stored = load_job_route(state.bridge_dir, state.records, request_id.value());
    if (!stored.ok()) return invalid_params(stored.error());
    if (stored.value()) {
      route = std::move(*stored.value());
      // A different terminal or run may repeat the request if the job belongs to the shared
      // conversation it is in.
      const bool same_caller = route.origin == origin.value() ||
                               (call.session && job_belongs_to_conversation(route, *call.session, origin.value()));
      // The caller's original parameters are compared, not the admission. If the session's epoch
      // has moved from 3 to 4, a retry still matches and sends the stored admission with epoch 3.
      if (route.body != p || route.workspace != call.workspace.id || !same_caller) {
        return invalid_params("Command request ID was already used for different work");
      }
    } else {
      auto admission = admission_for(p, call.session);
      if (!admission) return invalid_params(kNotAnObject);
      // Runs before the new route is inserted, so it cannot touch that route, and a failure here
      // leaves no new job behind.
      if (auto failed = spill_job_routes(state.bridge_dir, state.records)) return invalid_params(*failed);
      route.id = request_id.value();
      route.workspace = call.workspace.id;
      route.client_id = call.mirror.client_id;
      route.origin = origin.value();
      route.body = p;
      if (call.session) route.shared_session_id = call.session->id;
      route.admission = std::move(*admission);
      route.created_at = unix_seconds_now();
      if (identity) route.native_identity = std::make_pair(identity->provider, identity->provider_session_id);
      state.records.jobs[route.id] = route;
      if (auto failed = save_registry(state)) return invalid_params(*failed);
    }
  }
  // The Mac comes from the route, not from the current context: a repeated request goes to the Mac
  // first chosen, even if the conversation is now attached to another.
  auto mac = call.workspace.mirrors.find(route.client_id);
  if (mac == call.workspace.mirrors.end()) return invalid_params("Command's original Mac is no longer attached");
  Json sent = route.admission.is_null() ? route.body : route.admission;
  if (!sent.is_object()) sent = Json::object();
  // Set last, so it replaces any "origin" the caller put into the parameters.
  sent["origin"] = route.origin;
  return forward_to_mirror(state, call.workspace.id, mac->second, "command.start", sent, kLocalCommandSeconds);
}

RpcResult command_follow_up(CloudBridgeState& state, const CallContext& call, const Json& outer) {
  auto job_id = require_string_param(call.params, "job_id");
  if (!job_id.ok()) return invalid_params(job_id.error());
  std::optional<JobRoute> route;
  {
    std::lock_guard<std::mutex> registry(state.records_lock);
    auto stored = load_job_route(state.bridge_dir, state.records, job_id.value());
    if (!stored.ok()) return invalid_params(stored.error());
    route = std::move(stored.value());
  }
  if (!route) return invalid_params("Unknown local job");
  auto origin = resolve_job_caller(outer);
  // A missing origin is not refused here; it becomes an empty string for the conversation check.
  const bool shared_access =
      call.session && job_belongs_to_conversation(*route, *call.session, origin.ok() ? origin.value() : "");
  // The workspace must match in every case. Another Mac's job is open only through the shared
  // conversation, while a job of the caller's target Mac needs no such link.
  if (route->workspace != call.workspace.id || (route->client_id != call.mirror.client_id && !shared_access)) {
    return invalid_params("Local job belongs to another Mac or workspace");
  }
  auto mac = call.workspace.mirrors.find(route->client_id);
  if (mac == call.workspace.mirrors.end()) return invalid_params("Command's original Mac is no longer attached");
  // sizeof counts the closing zero byte, so 7 characters are dropped and "bridge.command.status"
  // is sent as "command.status". This relies on the dispatcher passing only methods with that
  // prefix.
  return forward_to_mirror(state, call.workspace.id, mac->second, call.method.substr(sizeof("bridge.") - 1),
                           call.params, kLocalCommandSeconds);
}

}  // namespace

TextResult<std::string> resolve_job_caller(const Json& params) {
  // The terminal ID is preferred, and an empty string counts as absent. The key stays in the
  // result, as in "terminal_id:7", so a terminal and a Chat run with equal IDs remain distinct
  // callers.
  for (const char* key : {"terminal_id", "chat_run_id"}) {
    const Json& value = json_member_or_null(params, key);
    if (value.is_string() && !value.get_ref<const std::string&>().empty()) {
      return std::string(key) + ":" + value.get<std::string>();
    }
  }
  return TextResult<std::string>::failure("Run this command inside a cloud agent's terminal or Chat");
}

RpcResult handle_cloud_bridge_call(const Json& params, CloudBridgeState& state, terminal::TerminalRegistry& terminals,
                                   agent_session::AgentRegistry& agents) {
  // Runs before the method is looked at, so even an unsupported method needs a registered
  // workspace and a target Mac to get that answer.
  auto resolved = resolve_call_context(params, state, terminals, agents);
  if (auto* refused = std::get_if<RpcResult>(&resolved)) return std::move(*refused);
  const CallContext& call = std::get<CallContext>(resolved);
  if (call.method == "bridge.status") {
    // The caller's own parameters are not passed on; the Mac gets an empty object.
    return forward_to_mirror(state, call.workspace.id, call.mirror, "status", Json::object(), kBridgeStatusSeconds);
  }
  if (call.method == "cloud.sync.status") return sync_status(call);
  if (call.method == "cloud.sync.request") return sync_request(state, call);
  if (call.method == "bridge.command.start") return command_start(state, call, params, agents);
  if (call.method == "bridge.command.status" || call.method == "bridge.command.events" ||
      call.method == "bridge.command.cancel") {
    return command_follow_up(state, call, params);
  }
  return invalid_params("Unsupported cloud bridge operation");
}

}  // namespace qm::cloud_bridge
