// The cloud.bridge. methods: the encrypted relay and the shared conversations.
// One handler serves every name of the family and reads the full name; the
// names it serves and where each runs are listed here. cloud.bridge.call has
// a row of its own (local command jobs).
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/encoding.h"
#include "base/json_keyed.h"
#include "base/log.h"
#include "base/paths.h"
#include "cloud_bridge/cloud_api.h"
#include "cloud_bridge/enrolment.h"
#include "cloud_bridge/gateway.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/request_params.h"
#include "cloud_bridge/snapshot_transfer.h"
#include "cloud_bridge/sync_worker.h"
#include "cloud_bridge/relay/identity.h"
#include "cloud_bridge/relay/spawn.h"
#include "cloud_bridge/shared/ids.h"
#include "cloud_bridge/shared/presentations.h"
#include "cloud_bridge/shared_conversations.h"
#include "dispatch/method_families.h"
#include "dispatch/server_state.h"

namespace qm {

using cloud_bridge::TextError;
using cloud_bridge::TextResult;

namespace {

// A method's answer: a value, or the compact text of one (fixed records in
// their member order, or a stored value as it was stored).
struct Answer {
  // Ignored whenever text is set, which is why the handlers that answer with text leave a null
  // Json here.
  Json value;
  std::optional<std::string> text;
};

// A method's answer or its error text; most answers are plain values.
class Outcome : public TextResult<Answer> {
 public:
  // The implicit constructors let a handler return a plain Json, an Answer or a TextResult
  // directly. The failure function below relies on this one to turn its TextResult into an
  // Outcome.
  Outcome(TextResult<Answer> result) : TextResult<Answer>(std::move(result)) {}  // NOLINT: implicit by design
  Outcome(Answer answer) : TextResult<Answer>(std::move(answer)) {}              // NOLINT
  Outcome(Json value) : TextResult<Answer>(Answer{std::move(value), std::nullopt}) {}  // NOLINT
  static Outcome failure(std::string error) { return TextResult<Answer>::failure(std::move(error)); }
};

using cloud_bridge::require_string_param;

// Shared by the early refusal of unknown names and the end of the dispatch chain, so both give the
// client the same text.
constexpr const char kUnsupported[] = "Unsupported cloud bridge operation";

// The canonical form of a workspace root, or the refusal.
TextResult<std::string> canonical_workspace_root(const std::string& root) {
  // The home path is expanded first because realpath does not understand a tilde. realpath then
  // removes symbolic links and dot segments and fails when the path does not exist.
  const std::string expanded = expand_home_path(root);
  // realpath needs at least PATH_MAX bytes when the caller provides the buffer.
  char resolved[PATH_MAX];
  if (::realpath(expanded.c_str(), resolved) == nullptr) return TextResult<std::string>::failure(os_error_text(errno));
  std::string canonical(resolved);
  struct stat st;
  // The checks are made on the resolved path, so "/usr/.." is refused as "/" just as a literal "/"
  // is. A regular file is refused too.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || canonical == "/") {
    return TextResult<std::string>::failure("A workspace directory is required");
  }
  // Saving the registry refuses a root that is not UTF-8; refuse it here,
  // before it is in memory, or every later save would fail with it.
  if (!is_valid_utf8(canonical)) return TextResult<std::string>::failure("path contains invalid UTF-8 characters");
  return canonical;
}

// Validates every field, then registers the mirror, then starts the watcher. It is the one method
// of handle_cloud_bridge_rpc that does not need an existing mirror, since it creates it.
Outcome register_mac(const Json& params, const std::string& client_id,
                     const std::shared_ptr<cloud_bridge::CloudBridgeState>& shared_bridge) {
  cloud_bridge::CloudBridgeState& bridge = *shared_bridge;
  // rfind with start 0 can match only at the beginning, so this is a prefix test:
  // "remote-dev-cli-7" is refused, while an id with that text further in is not.
  if (client_id.rfind("remote-dev-cli-", 0) == 0) return Outcome::failure("Attach a Mac from the desktop app");
  auto workspace_id = require_string_param(params, "workspace_id");
  if (!workspace_id.ok()) return Outcome::failure(workspace_id.error());
  // The registry gets the canonical spelling of the id, so different spellings of one UUID lead to
  // one workspace.
  auto canonical_id = cloud_bridge::canonical_uuid_text(workspace_id.value());
  if (!canonical_id) return Outcome::failure("Invalid workspace identity");
  auto root_text = require_string_param(params, "root");
  if (!root_text.ok()) return Outcome::failure(root_text.error());
  auto root = canonical_workspace_root(root_text.value());
  if (!root.ok()) return Outcome::failure(root.error());
  auto token = require_string_param(params, "token");
  if (!token.ok()) return Outcome::failure(token.error());
  // The length is counted in bytes: 31 is refused and 32 is accepted.
  if (token.value().size() < 32) return Outcome::failure("Invalid desktop attachment token");
  // Checked before the registry is touched, so a refused call changes nothing.
  auto device = require_string_param(params, "device");
  if (!device.ok()) return Outcome::failure(device.error());

  cloud_bridge::MirrorRegistration registration;
  registration.workspace_id = *canonical_id;
  registration.root = root.value();
  registration.client_id = client_id;
  registration.device = device.value();
  registration.token = token.value();
  const Json* automatic = json_member(params, "automatic");
  const Json* commands = json_member(params, "commands");
  // Both flags are optional and only a JSON true turns them on. A missing member, the number 1 or
  // the string "true" all count as false.
  registration.automatic = automatic && automatic->is_boolean() && automatic->get<bool>();
  registration.commands = commands && commands->is_boolean() && commands->get<bool>();
  if (auto failed = cloud_bridge::register_mirror(bridge, registration)) return Outcome::failure(*failed);
  // Started only after the registration succeeded. It is given the shared pointer, not the local
  // reference, so it can share ownership of the bridge state.
  cloud_bridge::start_idle_sync_watcher(shared_bridge);
  // The workspace id goes back as the caller spelled it, not in the canonical form that was
  // stored.
  return Json{{"capability", "cloud/localBridgeV1"}, {"workspace_id", workspace_id.value()}, {"epoch", bridge.epoch}};
}

// Returns nullopt when the client may go on. Having a mirror is not enough: a second Mac attached
// to the same workspace passes the mirror check of the dispatcher but is refused here.
TextError require_owner(const cloud_bridge::Workspace& workspace, const std::string& client_id) {
  if (workspace.owner_client_id == client_id) return std::nullopt;
  return std::string("Only the creating Mac can enroll this runtime");
}

Outcome relay_identity(const std::string& client_id, cloud_bridge::CloudBridgeState& bridge,
                       const cloud_bridge::Workspace& workspace) {
  if (auto refused = require_owner(workspace, client_id)) return Outcome::failure(*refused);
  auto loaded = cloud_bridge::load_relay_identity(bridge.bridge_dir, workspace);
  if (!loaded.ok()) return Outcome::failure(loaded.error());
  // Only the identity member of the loaded record is returned to the client, not the record
  // itself.
  return loaded.value().identity;
}

// Checks only that both members are present and are strings. Whether the origin and the token are
// acceptable is decided by enable_relay.
std::optional<cloud_bridge::Config> read_relay_config(const Json& params) {
  const Json* config = json_member(params, "config");
  if (!config || !config->is_object()) return std::nullopt;
  const Json* origin = json_member(*config, "api_origin");
  const Json* token = json_member(*config, "runtime_token");
  if (!origin || !origin->is_string() || !token || !token->is_string()) return std::nullopt;
  return cloud_bridge::Config{origin->get<std::string>(), token->get<std::string>()};
}

// The cloud API is probed and the identity read before the registry lock is
// taken; the relay thread is started and the session registry refreshed
// after it is released.
Outcome enable_relay(const Json& params, const std::string& client_id,
                     const std::shared_ptr<cloud_bridge::CloudBridgeState>& shared_bridge,
                     const cloud_bridge::Workspace& workspace) {
  cloud_bridge::CloudBridgeState& bridge = *shared_bridge;
  if (auto refused = require_owner(workspace, client_id)) return Outcome::failure(*refused);
  auto config = read_relay_config(params);
  if (!config) return Outcome::failure("Invalid cloud sharing configuration");
  // The origin and the token's form are checked before the API call below, so a malformed
  // configuration is never sent anywhere.
  if (auto bad = cloud_bridge::validate_cloud_api_origin(config->api_origin)) return Outcome::failure(*bad);
  if (!cloud_bridge::is_valid_runtime_token(config->runtime_token)) {
    return Outcome::failure("Invalid scoped runtime credential");
  }
  // Asks for the state with the new configuration while it is still unsaved, so an origin or token
  // that does not work is refused before it replaces stored settings.
  auto answer = cloud_bridge::call_cloud_api(*config, workspace.id, "GET", "state", Json::object());
  if (!answer.ok()) return Outcome::failure(answer.error());
  auto identity = cloud_bridge::load_relay_identity(bridge.bridge_dir, workspace);
  if (!identity.ok()) return Outcome::failure(identity.error());
  // The host id the API knows must equal the one in the local identity. A missing host_id counts
  // as a mismatch, and nothing has been stored at this point.
  const Json* registered = json_member(answer.value(), "host_id");
  if (!registered || *registered != identity.value().identity["host_id"]) {
    return Outcome::failure("The API registered a different runtime key");
  }
  // Must come before the relay thread is started, because the thread is given only the workspace
  // id and not this configuration.
  if (auto failed = cloud_bridge::store_relay_settings(bridge, workspace.id, *config)) return Outcome::failure(*failed);
  cloud_bridge::spawn_relay_thread(shared_bridge, workspace.id);
  // The workspace passed in was read before the settings were stored, so it does not show them.
  // Refreshing with that older copy could ask the cloud nothing, hence the new lookup.
  auto stored = cloud_bridge::find_local_bridge(bridge, workspace.id);
  if (!stored.ok()) return Outcome::failure(stored.error());
  auto refreshed = cloud_bridge::fetch_cloud_session_registry(bridge, stored.value());
  if (!refreshed.ok()) return Outcome::failure(refreshed.error());
  return Json{{"enabled", true}};
}

// Sends the session as written text, leaving the Json value null.
Answer session_answer(const cloud_bridge::Session& session) {
  return Answer{Json(), cloud_bridge::write_cloud_session_text(session)};
}

// The client id is passed along so that the claim is made in the name of the calling Mac.
Outcome claim_session(const Json& params, const std::string& client_id, cloud_bridge::CloudBridgeState& bridge,
                      const cloud_bridge::Workspace& workspace) {
  auto claimed = cloud_bridge::claim_shared_conversation(bridge, workspace, client_id, params);
  if (!claimed.ok()) return Outcome::failure(claimed.error());
  return session_answer(claimed.value());
}

// The workspace's shared sessions by key, refreshed from the cloud unless
// `cached` is true, kept to the keys of `session_ids` when it is an array.
Outcome shared_state(const Json& params, cloud_bridge::CloudBridgeState& bridge,
                     const cloud_bridge::Workspace& workspace) {
  const Json* cached = json_member(params, "cached");
  const Json* session_ids = json_member(params, "session_ids");
  // Without relay settings a refresh asks nothing and changes nothing.
  if ((cached && cached->is_boolean() && cached->get<bool>()) || !workspace.relay) {
    // Reads the sessions through the bridge by workspace id, because the workspace record given
    // here was looked up without them.
    auto text = cloud_bridge::write_local_shared_sessions(bridge, workspace.id, session_ids);
    if (!text.ok()) return Outcome::failure(text.error());
    return Answer{Json(), std::move(text.value())};
  }
  // On this path a cloud failure is returned to the caller; it does not fall back to the local
  // sessions.
  auto refreshed = cloud_bridge::fetch_cloud_session_registry(bridge, workspace);
  if (!refreshed.ok()) return Outcome::failure(refreshed.error());
  return Answer{Json(), cloud_bridge::write_shared_sessions(refreshed.value(), session_ids)};
}

// Hands on the request in both forms: params is the parsed one, request_text the frame as it came.
// The arrived file is a borrowed pointer that still belongs to the request and may be null.
Outcome put_presentation(const Json& params, std::string_view request_text, FrameStretchFile* arrived,
                         const std::string& client_id, cloud_bridge::CloudBridgeState& bridge,
                         const cloud_bridge::Workspace& workspace) {
  auto saved = cloud_bridge::put_conversation_checkpoint(bridge, workspace, client_id, params, request_text, arrived);
  if (!saved.ok()) return Outcome::failure(saved.error());
  // value() gives a reference into the local result, so the move avoids copying the Json on the
  // way out.
  return std::move(saved.value());
}

// The stored checkpoint goes out as the file holds it.
Outcome get_presentation(const Json& params, cloud_bridge::CloudBridgeState& bridge,
                         const cloud_bridge::Workspace& workspace) {
  auto stored = cloud_bridge::get_conversation_checkpoint(bridge, workspace, params);
  if (!stored.ok()) return Outcome::failure(stored.error());
  return Answer{Json(), std::move(stored.value())};
}

// Picks the method by its full name. Registration goes first; the others share the lookup of the
// workspace and the mirror check, so their handlers do not repeat them.
Outcome handle_cloud_bridge_rpc(const std::string& method, const Json& params, std::string_view request_text,
                                FrameStretchFile* arrived, const std::string& client_id, ServerState& state) {
  auto& bridge = *state.cloud_bridge_state;
  if (method == "cloud.bridge.register") return register_mac(params, client_id, state.cloud_bridge_state);

  auto workspace_id = require_string_param(params, "workspace_id");
  if (!workspace_id.ok()) return Outcome::failure(workspace_id.error());
  // Every method below takes what it needs of the sessions afresh.
  auto found = cloud_bridge::find_local_bridge_without_sessions(bridge, workspace_id.value());
  if (!found.ok()) return Outcome::failure(found.error());
  // Refers into the local result above, so it is valid for the rest of this function, which covers
  // the handlers called from it.
  const cloud_bridge::Workspace& workspace = found.value();
  // A client without a mirror stops here for every method below, reads included. Methods that need
  // the owner add require_owner on top.
  if (workspace.mirrors.find(client_id) == workspace.mirrors.end()) {
    return Outcome::failure("This Mac has no mirror for the workspace");
  }

  if (method == "cloud.bridge.presentation.put") {
    return put_presentation(params, request_text, arrived, client_id, bridge, workspace);
  }
  if (method == "cloud.bridge.presentation.get") return get_presentation(params, bridge, workspace);
  if (method == "cloud.bridge.identity") return relay_identity(client_id, bridge, workspace);
  if (method == "cloud.bridge.enableRelay") {
    return enable_relay(params, client_id, state.cloud_bridge_state, workspace);
  }
  if (method == "cloud.bridge.claim") return claim_session(params, client_id, bridge, workspace);
  if (method == "cloud.bridge.sharedState") return shared_state(params, bridge, workspace);
  // Adapts the snapshot functions, which return a TextResult of Json. Outcome has no constructor
  // for that type, so the error and the value are carried over by hand.
  auto plain = [](TextResult<Json> outcome) -> Outcome {
    if (!outcome.ok()) return Outcome::failure(outcome.error());
    return std::move(outcome.value());
  };
  if (method == "cloud.bridge.capture") return plain(cloud_bridge::answer_snapshot_capture(bridge, workspace, params));
  if (method == "cloud.bridge.manifest") return plain(cloud_bridge::answer_saved_snapshot(bridge, workspace, params));
  if (method == "cloud.bridge.read") return plain(cloud_bridge::read_snapshot_blob(bridge, workspace, params));
  if (method == "cloud.bridge.ack") {
    return plain(cloud_bridge::acknowledge_snapshot(bridge, workspace, client_id, params));
  }
  // Reached when a name is listed in kCloudBridgeNames but has no branch above, so a new method
  // needs both.
  return Outcome::failure(kUnsupported);
}

RpcResult serve_cloud_bridge_rpc(const RequestContext& ctx) {
  const Json empty = Json::object();
  // Params that are null or an array are treated as an empty object, so the call is refused for
  // its missing workspace_id. The empty object is a named local because params may refer to it
  // until the end.
  const Json& params = ctx.params().is_object() ? ctx.params() : empty;
  auto outcome = handle_cloud_bridge_rpc(ctx.method(), params, ctx.request.frame, ctx.request.stretch_file.get(),
                                         ctx.client_id(), ctx.state);
  // Failures of this family share one code, including those reported by the cloud API; the text is
  // what tells them apart.
  if (!outcome.ok()) return RpcResult::failure(rpc_code::kInvalidParams, outcome.error());
  Answer& answer = outcome.value();
  // Text is tested first because an answer that has it carries only a null value.
  if (answer.text) return RpcResult::success_text(std::move(*answer.text));
  return RpcResult::success(std::move(answer.value));
}

// One served name and the place it runs, kept together so that the two lookups below cannot
// disagree on which names exist.
struct CloudBridgeName {
  std::string_view name;
  MethodPlace place;
};

// Both the list of accepted names and their places. The methods that call the cloud, such as
// enableRelay and sharedState, are on the worker so that a slow network does not hold up inline
// requests.
constexpr CloudBridgeName kCloudBridgeNames[] = {
    {"cloud.bridge.register", kRunsInline},
    {"cloud.bridge.identity", kRunsInline},
    {"cloud.bridge.enableRelay", kRunsOnWorker},
    {"cloud.bridge.claim", kRunsOnWorker},
    {"cloud.bridge.sharedState", kRunsOnWorker},
    {"cloud.bridge.presentation.get", kRunsOnWorker},
    {"cloud.bridge.presentation.put", kRunsOnWorker},
    {"cloud.bridge.capture", kRunsOnWorker},
    {"cloud.bridge.manifest", kRunsOnWorker},
    {"cloud.bridge.read", kRunsInline},
    {"cloud.bridge.ack", kRunsInline},
};

// Compares the whole name, so "cloud.bridge.readx" is not found although it has the family's
// prefix. The pointer refers to the constant table and is null for an unknown name.
const CloudBridgeName* find_cloud_bridge_name(std::string_view method) {
  for (const auto& entry : kCloudBridgeNames) {
    if (entry.name == method) return &entry;
  }
  return nullptr;
}

// An unknown name is placed inline: it is only going to be refused, which needs no worker.
MethodPlace cloud_bridge_method_place(std::string_view method) {
  const CloudBridgeName* entry = find_cloud_bridge_name(method);
  return entry ? entry->place : kRunsInline;
}

// Returns nullopt when the name is served, and otherwise the error to answer with. It looks only
// at the name, not at the params or the bridge state.
std::optional<RpcError> refuse_unknown_cloud_bridge_name(std::string_view method) {
  if (find_cloud_bridge_name(method)) return std::nullopt;
  return RpcError{rpc_code::kInvalidParams, kUnsupported, std::nullopt};
}

// The Mac's answers and refusals, and the bridge's own codes, go back as
// they are.
RpcResult serve_cloud_bridge_call(const RequestContext& ctx) {
  // Unlike the other methods, this one also receives the terminals and the agent registry, and its
  // result is not passed through Outcome, which would replace its error codes with kInvalidParams.
  return cloud_bridge::handle_cloud_bridge_call(ctx.params(), *ctx.state.cloud_bridge_state, *ctx.state.terminals,
                                                *ctx.state.agents);
}

// The exact row is needed because cloud.bridge.call is not in kCloudBridgeNames: under the prefix
// row it would be refused as unknown. For the prefix row, cloud_bridge_method_place gives the
// place by name, so cloud.bridge.claim gets the worker although the row says inline.
constexpr MethodRow kCloudBridgeMethods[] = {
    {"cloud.bridge.call", kExactMatch, kRunsOnWorker, serve_cloud_bridge_call},
    {"cloud.bridge.", kPrefixMatch, kRunsInline, serve_cloud_bridge_rpc, OwnershipCheck::kNone, nullptr,
     cloud_bridge_method_place, refuse_unknown_cloud_bridge_name},
};

}  // namespace

// The array is constant and static, so the returned span never dangles.
std::span<const MethodRow> cloud_bridge_methods() { return kCloudBridgeMethods; }

}  // namespace qm
