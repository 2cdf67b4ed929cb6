// The agent/ methods: what the host can run (detect, catalog), readiness and
// prepare. Parameters are read here; the work is done by the agent catalog
// and readiness modules. Every method runs on the connection's worker.
#include <optional>
#include <string>
#include <vector>

#include "agent_catalog/catalog.h"
#include "agent_catalog/definitions.h"
#include "agent_catalog/detection.h"
#include "agent_install/install.h"
#include "agent_provider_settings/provider_settings.h"
#include "agent_readiness/prepare.h"
#include "agent_readiness/readiness.h"
#include "base/paths.h"
#include "base/text.h"
#include "dispatch/method_families.h"
#include "dispatch/record_params.h"

namespace qm {

namespace {

namespace catalog = agent_catalog;
namespace readiness = agent_readiness;
namespace settings = agent_provider_settings;
namespace install = agent_install;

// `message` is the text of the error and `data` an optional detail. Handlers below give the
// reader's complaint as data, while a refusal from a checking function becomes the message itself.
RpcResult invalid_params(std::string message, std::optional<std::string> data = std::nullopt) {
  return RpcResult::failure(rpc_code::kInvalidParams, std::move(message), std::move(data));
}

// An empty HOME counts as none. Detection and the catalog pass the missing value on; the install
// refuses to go on without it.
std::optional<std::string> daemon_home() { return env_nonempty("HOME"); }

// Tells a missing PATH from an empty one: without the entry the result is nullopt, while an entry
// with no text gives an empty string.
std::optional<std::string> path_of(const EnvironmentMap& environment) {
  auto it = environment.find("PATH");
  if (it == environment.end()) return std::nullopt;
  return it->second;
}

RpcResult handle_detect(const RequestContext& ctx) {
  catalog::AgentDetectionRequest request;
  // The numbers given to the reads below are positions in this list: 0 is "cwd", 1 "candidates", 2
  // "shell". Inserting or reordering a name means renumbering the reads. The reader remembers a
  // failure, so one ok() test after the last read covers them all.
  RecordReader reader(ctx.params(), {"cwd", "candidates", "shell"});
  reader.text(0, request.cwd);
  const Json* candidates = reader.array(1);
  reader.optional_text(2, request.shell);
  // A null pointer skips the loop; whether that was an error is decided by reader.ok() below.
  if (candidates) {
    for (const auto& element : *candidates) {
      RecordReader candidate_reader(element, {"definitionId", "executables"});
      catalog::AgentDetectionCandidate candidate;
      candidate_reader.text(0, candidate.definition_id);
      candidate_reader.string_list(1, candidate.executables, true);
      if (!candidate_reader.ok()) {
        // Each element has its own reader, but only the outer one is tested after the loop, so the
        // error has to be carried over. The prefix tells the client which member was at fault. The
        // first bad candidate ends the loop, and the partly filled request is then refused.
        reader.fail("candidates: " + candidate_reader.error());
        break;
      }
      request.candidates.push_back(std::move(candidate));
    }
  }
  if (!reader.ok()) return invalid_params("Invalid remote agent detection request", reader.error());
  // Runs only on a request whose members were read without error, so the check can look at values
  // and not at shapes.
  if (auto refusal = catalog::check_detection_request(request)) return invalid_params(*refusal);

  Json answer = Json::object();
  answer["availableDefinitionIds"] = catalog::detect_available_agents(request, daemon_home());
  return RpcResult::success(std::move(answer));
}

// Two environments are in play: the request carries its own in request.environment, while the host
// part holds the daemon's. They are handed over separately, and describe_agent_catalog decides how
// they combine.
RpcResult handle_catalog(const RequestContext& ctx) {
  catalog::AgentCatalogRequest request;
  RecordReader reader(ctx.params(), {"cwd", "shell", "environment", "credentialKeys", "offline"});
  reader.text(0, request.cwd);
  reader.optional_text(1, request.shell);
  reader.string_map(2, request.environment);
  reader.string_list(3, request.credential_keys, false);
  reader.flag(4, request.offline);
  if (!reader.ok()) return invalid_params("Invalid remote agent catalog request", reader.error());
  if (auto refusal = catalog::check_catalog_request(request)) return invalid_params(*refusal);

  catalog::CatalogHost host;
  host.environment = catalog::own_environment();
  host.home = daemon_home();
  return RpcResult::success(catalog::describe_agent_catalog(request, host));
}

struct ReadinessParams {
  std::string cwd;
  std::optional<std::string> shell;
  EnvironmentMap environment;
  std::vector<std::string> definition_ids;
  bool probe = false;
};

// Reads the parameters, validates them, then builds the context that the reports are made from.
// The directory, shell and environment are checked before the agent ids, so a request that is
// wrong in both ways is answered for the former.
RpcResult handle_readiness(const RequestContext& ctx) {
  ReadinessParams params;
  RecordReader reader(ctx.params(), {"cwd", "shell", "environment", "definitionIds", "probe"});
  reader.text(0, params.cwd);
  reader.optional_text(1, params.shell);
  reader.string_map(2, params.environment);
  reader.string_list(3, params.definition_ids, true);
  reader.flag(4, params.probe);
  if (!reader.ok()) return invalid_params("Invalid agent readiness request", reader.error());
  if (auto refusal = readiness::validate_readiness_request(params.cwd, params.shell, params.environment)) {
    return invalid_params(*refusal);
  }
  if (!readiness::readiness_ids_acceptable(params.definition_ids)) {
    return invalid_params(readiness::kReadinessInvalidAgentsMessage);
  }

  readiness::ReadinessContext context;
  // Trimming and home expansion happen only now; the validation above saw the directory as the
  // client sent it.
  context.working_dir = expand_home_path(trim_ascii(params.cwd));
  context.shell = params.shell;
  // Of the request's environment only PATH goes into the context, and nullopt stands for a request
  // that gave none.
  context.request_path = path_of(params.environment);
  // Must come after the three assignments above, because the resolver is built from the directory,
  // shell and PATH they set.
  context.resolve = readiness::login_shell_resolver(context.working_dir, context.shell, context.request_path);
  Json answer = Json::object();
  answer["platform"] = "linux";
  answer["agents"] = readiness::readiness_reports(context, params.definition_ids);
  return RpcResult::success(std::move(answer));
}

// Has no success answer. A malformed request or an unacceptable id is an invalid-parameters error,
// and a valid one ends in the refusal that agent_prepare_refusal words for that id. The client can
// tell the two apart by the code.
RpcResult handle_prepare(const RequestContext& ctx) {
  std::string cwd;
  std::optional<std::string> shell;
  EnvironmentMap environment;
  std::string definition_id;
  RecordReader reader(ctx.params(), {"cwd", "shell", "environment", "definitionId"});
  reader.text(0, cwd);
  reader.optional_text(1, shell);
  reader.string_map(2, environment);
  reader.text(3, definition_id);
  if (!reader.ok()) return invalid_params("Invalid agent prepare request", reader.error());
  if (auto refusal = readiness::validate_readiness_request(cwd, shell, environment)) return invalid_params(*refusal);
  if (!catalog::is_valid_agent_id(definition_id)) return invalid_params(readiness::kPrepareInvalidAgentMessage);
  return RpcResult::failure(rpc_code::kNoLongerPending, readiness::agent_prepare_refusal(definition_id));
}

constexpr const char* kInvalidSettingsRequest = "Invalid provider settings request";

// The common answer of the handlers that change settings: an error keeps the code and message the
// settings module chose, and success is an empty object.
RpcResult settings_answer(const std::optional<settings::SettingsError>& error) {
  if (error) return RpcResult::failure(error->code, error->message);
  return RpcResult::success(Json::object());
}

RpcResult handle_provider_settings(const RequestContext&) {
  return RpcResult::success(settings::provider_settings_result(catalog::own_environment()));
}

RpcResult handle_set_provider_route(const RequestContext& ctx) {
  std::string provider;
  std::string route;
  RecordReader reader(ctx.params(), {"provider", "route"});
  // Requested before ok() is tested, so that members outside the list count against the request.
  // The three handlers that write settings ask for this; the detect, catalog, readiness, prepare
  // and install handlers do not.
  reader.refuse_unknown_members();
  reader.text(0, provider);
  reader.text(1, route);
  // Answers with the fixed message alone; unlike in the handlers above, the reader's error is not
  // passed on to the client.
  if (!reader.ok()) return invalid_params(kInvalidSettingsRequest);
  return settings_answer(settings::set_provider_route(catalog::own_environment(), provider, route));
}

RpcResult handle_set_provider_key(const RequestContext& ctx) {
  std::string key;
  // Optional, so a request without a value is well formed. It reaches set_provider_key as nullopt,
  // distinct from an empty string.
  std::optional<std::string> value;
  RecordReader reader(ctx.params(), {"key", "value"});
  reader.refuse_unknown_members();
  reader.text(0, key);
  reader.optional_text(1, value);
  if (!reader.ok()) return invalid_params(kInvalidSettingsRequest);
  return settings_answer(settings::set_provider_key(catalog::own_environment(), key, value));
}

// Both tokens are required texts, while "user" and "profile" are optional objects. An object that
// is not given leaves its field of the session as it was constructed.
RpcResult handle_save_quillmoret_session(const RequestContext& ctx) {
  settings::SessionRequest session;
  std::optional<Json> user;
  std::optional<Json> profile;
  RecordReader reader(ctx.params(), {"accessToken", "refreshToken", "user", "profile"});
  reader.refuse_unknown_members();
  reader.text(0, session.access_token);
  reader.text(1, session.refresh_token);
  reader.optional_object(2, user);
  reader.optional_object(3, profile);
  if (!reader.ok()) return invalid_params(kInvalidSettingsRequest);
  // Written back in the order the request gave.
  if (user) session.user = parse_ordered_json_strict(dump_json(*user));
  // Json and the session's field are different types, so the object is turned into text and parsed
  // again.
  if (profile) session.profile = parse_ordered_json_strict(dump_json(*profile));
  return settings_answer(settings::save_quillmoret_session(catalog::own_environment(), session));
}

// The checks run from the request to the host: its members, the configured release origin, the
// release against that origin, then HOME. install_agent_runtime is reached only when all have
// passed. Faults of the request are answered as invalid parameters and faults of the host as
// kOperationFailed, so a client knows whether changing the request can help.
RpcResult handle_install(const RequestContext& ctx) {
  install::AgentInstallRequest request;
  RecordReader reader(ctx.params(), {"version", "url", "sha256"});
  reader.text(0, request.version);
  reader.text(1, request.url);
  reader.text(2, request.sha256);
  // Here the reader's error is joined to the message instead of being sent as data.
  if (!reader.ok()) return invalid_params("Invalid Quillmoret install request: " + reader.error());
  auto origin = install::configured_release_origin();
  if (!origin) return RpcResult::failure(rpc_code::kOperationFailed, install::kNoReleaseHostMessage);
  // Needs the origin, so a host without one is reported first, even when the request itself would
  // be refused.
  if (auto refusal = install::validate_release_request(request, *origin)) return invalid_params(*refusal);
  auto home = daemon_home();
  if (!home) return RpcResult::failure(rpc_code::kOperationFailed, "HOME is not set on this host");
  install::InstallSettings install_settings{*home, *origin, catalog::own_environment()};
  auto outcome = install::install_agent_runtime(request, install_settings);
  // The outcome holds either a failure text or the answer. get_if gives null when it is not the
  // text, so the std::get below is reached only with the Json present and does not throw.
  if (auto* failure = std::get_if<std::string>(&outcome)) {
    return RpcResult::failure(rpc_code::kOperationFailed, *failure);
  }
  return RpcResult::success(std::move(std::get<Json>(outcome)));
}

// A handler can be called only through its row here. No row names an ownership check, so these
// methods are not tied to a conversation by the table.
constexpr MethodRow kAgentMethods[] = {
    {"agent/detect", kExactMatch, kRunsOnWorker, handle_detect},
    {"agent/catalog", kExactMatch, kRunsOnWorker, handle_catalog},
    {"agent/providerSettings", kExactMatch, kRunsOnWorker, handle_provider_settings},
    {"agent/setProviderRoute", kExactMatch, kRunsOnWorker, handle_set_provider_route},
    {"agent/setProviderKey", kExactMatch, kRunsOnWorker, handle_set_provider_key},
    {"agent/saveQuillmoretSession", kExactMatch, kRunsOnWorker, handle_save_quillmoret_session},
    {"agent/install", kExactMatch, kRunsOnWorker, handle_install},
    {"agent/readiness", kExactMatch, kRunsOnWorker, handle_readiness},
    {"agent/prepare", kExactMatch, kRunsOnWorker, handle_prepare},
};

}  // namespace

std::span<const MethodRow> agent_methods() { return kAgentMethods; }

}  // namespace qm
