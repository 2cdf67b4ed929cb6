// The session/ methods: who the daemon is, liveness, the session token and
// reconnection.
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "browser_remote/host_client.h"
#include "browser_remote/paths.h"
#include "dispatch/browser_methods.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"
#include "dispatch/server_state.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_registry.h"

namespace qm {

namespace {

// These strings go out word for word, in this order, as the `capabilities` array of session/info.
// The list is separate from the method tables: adding a row to a table does not advertise it, and
// adding a name here does not register a handler, so a new feature needs both edits.
constexpr const char* kCapabilities[] = {
    "cloud/localBridgeV1",
    "cloud/sharedBridgeV2",
    "cloud/localBridgeDeltaV1",
    "git/worktreeStatusSnapshot",
    "git/worktreeStatusSubscribe",
    "git/worktreeComparisonBase",
    "git/pullRequestFetch",
    "git/worktreeBaseFetch",
    "git/pullRequestConflictFiles",
    "git/remotes",
    "fs/posixPermissions",
    "fs/symbolicLinks",
    "session/reconnectFresh",
    "admin/shutdownIfIdle",
    "terminal/listeningPorts",
    "agent/detect",
    "agent/catalog",
    "agent/install",
    "agent/readinessV1",
    "agent/providerSettingsV1",
    "agent/rename",
    "agent/renameResult",
    "terminal/control",
    "terminal/controlResult",
    "device/localV1",
    "computer_sessions_v1",
    "computer_unlock_v1",
    "browser_sessions_v1",
    "browser_viewer_v1",
    "browser/automationV1",
    "browser/runtimeV1",
    "browser/policyV1",
    "browser_shared_input_v1",
    "system/resolveExecutable",
    "agentSession/structuredTransportV1",
    "agentSession/structuredTransportV2",
    "agentSession/persistentChatV1",
    "agentSession/sharedAppServerV1",
    "agentSession/exactTerminalHandoffV1",
    "agentSession/directChatAnyProgramV1",
    "transport/channelRolesV1",
    "scheduledTask/v1",
    "scheduledTask/terminalV1",
    "scheduledTask/externalSkillsV1",
    "scheduledTask/anyAgentV1",
};

// Agent programs read these to find their own configuration; the app shows
// and forwards them.
constexpr const char* kPluginEnvironmentNames[] = {
    "QUILLMORET_HOME",
    "CODEX_SQLITE_HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "OPENCODE_CONFIG",
    "OPENCODE_CONFIG_DIR",
    "AMP_SETTINGS_FILE",
    "COPILOT_HOME",
    "CRUSH_GLOBAL_CONFIG",
    "CRUSH_GLOBAL_DATA",
    "CURSOR_CONFIG_DIR",
    "CURSOR_DATA_DIR",
    "FACTORY_HOME_OVERRIDE",
    "FACTORY_RUNTIME_SETTINGS_PATH",
    "GROK_HOME",
    "GROK_LEADER_SOCKET",
    "GROK_CLAUDE_MCPS_ENABLED",
    "PRIME_AGENT_CODING_AGENT_DIR",
    "PRIME_AGENT_SESSION_DIR",
    "PRIME_AGENT_CODING_AGENT_SESSION_DIR",
    "QWEN_HOME",
    "QWEN_RUNTIME_DIR",
    "QWEN_CODE_SYSTEM_SETTINGS_PATH",
    "QWEN_CODE_SYSTEM_DEFAULTS_PATH",
    "CODEBUDDY_CONFIG_DIR",
    "MIMOCODE_HOME",
    "MIMOCODE_CONFIG",
    "MIMOCODE_CONFIG_DIR",
};

// A variable that is set, valid text and not blank.
std::optional<std::string> usable_env(const char* name) {
  // getenv hands back a pointer into the process environment, which a later change to the
  // environment may invalidate, so the result is returned as a copy.
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  // Converting invalid text changes it, so the comparison fails and the variable counts as unset
  // instead of being passed on altered. A value of three spaces is dropped as well. Trimming is
  // just for this test: a usable value keeps its outer blanks.
  if (to_valid_utf8(text) != text || trim_ascii(text).empty()) return std::nullopt;
  return std::string(text);
}

// Decided at compile time. A build for a target other than Apple reports "linux".
const char* platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

// Decided at compile time, and on Apple builds too. A target without `__aarch64__` reports
// "x86_64", so a further architecture needs its own branch here.
const char* arch_name() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

RpcResult handle_session_info(const RequestContext& ctx) {
  Json result = Json::object();
  result["version"] = kServerVersion;
  result["platform"] = platform_name();
  result["arch"] = arch_name();
  // The system clock can be set back while the daemon runs, which makes this difference negative.
  auto since_start = std::chrono::system_clock::now() - ctx.client.server_started_at;
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
  // A negative count cast to an unsigned type would turn into a huge uptime. With a start at
  // 12:00:10 and the clock set back to 12:00:00, the count is -10 and 0 is reported.
  result["uptime"] = static_cast<uint64_t>(uptime < 0 ? 0 : uptime);
  // HOME skips `usable_env`: null here means unset, while a blank value is reported as it is and
  // invalid bytes are converted instead of hiding the variable.
  const char* home = std::getenv("HOME");
  result["homeDirectory"] = home ? Json(to_valid_utf8(home)) : Json(nullptr);
  // Unlike HOME, a blank or badly encoded CODEX_HOME is reported as null.
  auto codex_home = usable_env("CODEX_HOME");
  result["codexHomeDirectory"] = codex_home ? Json(expand_home_path(*codex_home)) : Json(nullptr);
  Json plugin_env = Json::object();
  for (const char* name : kPluginEnvironmentNames) {
    // Unusable names are left out of the object and do not appear as null, so a reader has to test
    // for the key.
    if (auto value = usable_env(name)) plugin_env[name] = expand_home_path(*value);
  }
  result["pluginEnvironment"] = std::move(plugin_env);
  {
    // The agent registry's lock covers this read. The block ends right after it, so the rest of
    // the answer is built without holding the lock.
    std::lock_guard<std::mutex> guard(ctx.state.agents->lock);
    result["executionContextId"] = ctx.state.agents->execution_context_id;
  }
  result["connectedClients"] = static_cast<uint64_t>(ctx.connected_client_count);
  Json capabilities = Json::array();
  for (const char* name : kCapabilities) capabilities.push_back(name);
  result["capabilities"] = std::move(capabilities);
  return RpcResult::success(std::move(result));
}

RpcResult handle_session_ping(const RequestContext&) {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // Nanoseconds since the epoch are around 1.7e18, beyond the 2^53 up to which a double holds
  // every integer. Whole seconds and remainder are therefore converted apart: 1700000000250000000
  // gives 1700000000 + 0.25.
  double seconds = static_cast<double>(nanos / 1000000000) + static_cast<double>(nanos % 1000000000) / 1e9;
  return RpcResult::success(Json{{"timestamp", seconds}});
}

RpcResult handle_session_token(const RequestContext& ctx) {
  // The same lookup as in `handle_session_reconnect`, so a token given out here is what a later
  // reconnect is compared with. The null `expiresAt` tells the client that no expiry time is set.
  std::string token = session_token_for_client(ctx.tokens, ctx.client_id());
  return RpcResult::success(Json{{"token", token}, {"expiresAt", nullptr}});
}

// The browser host's listing when a host answers; an empty array otherwise.
// A status query never starts a host.
Json reconnect_browser_sessions(ServerState& state) {
  // The probe returns a variant, and its Json alternative means that a host answered. This has to
  // come before the routed request below, which is made just when a host is there.
  if (!std::holds_alternative<Json>(browser::probe_browser_host(browser::browser_host_socket_path()))) {
    return Json::array();
  }
  auto listed = route_daemon_browser_request(state, "browser.list", Json::object());
  // A host that answers the probe but fails the listing also ends in an empty array, so browser
  // trouble does not make the whole reconnect fail.
  if (auto* result = std::get_if<Json>(&listed)) return std::move(*result);
  return Json::array();
}

// A token that does not match is no error. The client still gets its terminals, chat runs and
// browser sessions with `success` true; `sessionResumed` alone tells it whether the token was
// current.
RpcResult handle_session_reconnect(const RequestContext& ctx) {
  std::string offered = string_param(ctx.params(), "token");
  std::string current = session_token_for_client(ctx.tokens, ctx.client_id());
  bool resumed = offered == current;
  if (!resumed) {
    log_line("session/reconnect: token from a previous daemon for client " + ctx.client_id() +
             "; starting fresh session");
  }
  Json terminals = Json::array();
  {
    // The terminal lock and the agent lock below are taken one after the other in separate blocks,
    // never nested, so this handler adds no lock order. The listing is limited to the calling
    // client.
    auto content = ctx.state.terminals->lock();
    for (auto& entry : terminal::list_terminals(*content, ctx.client_id())) terminals.push_back(std::move(entry));
  }
  Json chat_runs;
  {
    std::lock_guard<std::mutex> chat(ctx.state.agents->lock);
    chat_runs = agent_session::list_chat_runs(*ctx.state.agents, ctx.client_id());
  }
  // Runs after both locks are released, so a slow browser host does not keep other requests away
  // from terminals or chats.
  Json browser_sessions = reconnect_browser_sessions(ctx.state);
  Json result = Json::object();
  result["success"] = true;
  result["sessionResumed"] = resumed;
  result["terminals"] = std::move(terminals);
  result["chatRuns"] = std::move(chat_runs);
  result["browserSessions"] = std::move(browser_sessions);
  return RpcResult::success(std::move(result));
}

// Each row ties one exact method name to its handler. The handlers get everything through the
// request context and keep no state of their own.
constexpr MethodRow kSessionMethods[] = {
    {"session/info", kExactMatch, kRunsInline, handle_session_info},
    {"session/ping", kExactMatch, kRunsInline, handle_session_ping},
    {"session/token", kExactMatch, kRunsInline, handle_session_token},
    {"session/reconnect", kExactMatch, kRunsInline, handle_session_reconnect},
};

}  // namespace

// The table is private to this source, and this span is the way to reach it. The array has static
// storage, so the span stays valid for the whole run.
std::span<const MethodRow> session_methods() { return kSessionMethods; }

}  // namespace qm
