#include "dispatch/session_methods.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/paths.h"
#include "dispatch/request_context.h"
#include "dispatch/server_state.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_registry.h"

namespace qm {

namespace {

constexpr size_t kMaxExecutableQueries = 64;
constexpr std::chrono::milliseconds kShutdownDelay{200};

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

std::mutex g_client_counter_lock;
std::function<size_t()> g_client_counter;

std::optional<size_t> live_client_count() {
  std::lock_guard<std::mutex> guard(g_client_counter_lock);
  if (!g_client_counter) return std::nullopt;
  return g_client_counter();
}

bool is_blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// A variable that is set, valid text and not blank.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::string_view text(value);
  if (to_valid_utf8(text) != text || is_blank(text)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> string_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

const char* platform_name() {
#if defined(__APPLE__)
  return "macos";
#else
  return "linux";
#endif
}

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
  auto since_start = std::chrono::system_clock::now() - ctx.client.server_started_at;
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(since_start).count();
  result["uptime"] = static_cast<uint64_t>(uptime < 0 ? 0 : uptime);
  const char* home = std::getenv("HOME");
  result["homeDirectory"] = home ? Json(to_valid_utf8(home)) : Json(nullptr);
  auto codex_home = usable_env("CODEX_HOME");
  result["codexHomeDirectory"] = codex_home ? Json(expand_home_path(*codex_home)) : Json(nullptr);
  Json plugin_env = Json::object();
  for (const char* name : kPluginEnvironmentNames) {
    if (auto value = usable_env(name)) plugin_env[name] = expand_home_path(*value);
  }
  result["pluginEnvironment"] = std::move(plugin_env);
  {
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
  double seconds = static_cast<double>(nanos / 1000000000) + static_cast<double>(nanos % 1000000000) / 1e9;
  return RpcResult::success(Json{{"timestamp", seconds}});
}

RpcResult handle_session_token(const RequestContext& ctx) {
  std::string token = session_token_for_client(ctx.tokens, ctx.client_id());
  return RpcResult::success(Json{{"token", token}, {"expiresAt", nullptr}});
}

RpcResult handle_session_reconnect(const RequestContext& ctx) {
  std::string offered = string_param(ctx.params(), "token").value_or("");
  std::string current = session_token_for_client(ctx.tokens, ctx.client_id());
  bool resumed = offered == current;
  if (!resumed) {
    log_line("session/reconnect: token from a previous daemon for client " + ctx.client_id() +
             "; starting fresh session");
  }
  Json terminals = Json::array();
  {
    auto content = ctx.state.terminals->lock();
    for (auto& entry : terminal::list_terminals(*content, ctx.client_id())) terminals.push_back(std::move(entry));
  }
  Json chat_runs;
  {
    std::lock_guard<std::mutex> chat(ctx.state.agents->lock);
    chat_runs = agent_session::list_chat_runs(*ctx.state.agents, ctx.client_id());
  }
  // The browser host is not part of this server yet: its list is empty, as it
  // is when that service is absent.
  Json browser_sessions = Json::array();
  Json result = Json::object();
  result["success"] = true;
  result["sessionResumed"] = resumed;
  result["terminals"] = std::move(terminals);
  result["chatRuns"] = std::move(chat_runs);
  result["browserSessions"] = std::move(browser_sessions);
  return RpcResult::success(std::move(result));
}

bool is_idle(const RunningWork& work, size_t clients) { return clients <= 1 && work.none(); }

// Body of the detached thread started by an idle answer. The state lives for
// the whole process, so the reference stays good until the exit.
void exit_after_delay(ServerState* state, std::string client_id) {
  std::this_thread::sleep_for(kShutdownDelay);
  RunningWork work = count_running_work(*state);
  size_t clients = live_client_count().value_or(1);
  if (!is_idle(work, clients)) {
    log_line("shutdown for upgrade cancelled: work started after the idle answer to client " + client_id);
    return;
  }
  // Other threads may hold locks or be mid-write; nothing of theirs needs
  // flushing, so leave without running destructors.
  ::_exit(0);
}

RpcResult handle_shutdown_if_idle(const RequestContext& ctx) {
  RunningWork work = count_running_work(ctx.state);
  size_t clients = ctx.connected_client_count;
  if (!is_idle(work, clients)) {
    Json result = Json::object();
    result["success"] = false;
    result["terminals"] = work.terminals;
    result["chatRuns"] = work.chat_runs;
    result["sharedAppServers"] = work.shared_app_servers;
    result["scheduledExecutions"] = work.scheduled_executions;
    result["clients"] = static_cast<uint64_t>(clients);
    return RpcResult::success(std::move(result));
  }
  log_line("shutting down for upgrade (idle; requested by client " + ctx.client_id() + ")");
  try {
    std::thread(exit_after_delay, &ctx.state, ctx.client_id()).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("could not start the shutdown thread: ") + e.what());
  }
  return RpcResult::success(Json{{"success", true}});
}

RpcResult handle_resolve_executable(const RequestContext& ctx) {
  const Json& params = ctx.params();
  const Json* executables = nullptr;
  if (params.is_object()) {
    auto it = params.find("executables");
    if (it != params.end() && it->is_array()) executables = &*it;
  }
  if (executables == nullptr) {
    return RpcResult::failure(rpc_code::kInvalidParams, "Missing required parameter: 'executables'");
  }
  if (executables->empty() || executables->size() > kMaxExecutableQueries) {
    return RpcResult::failure(rpc_code::kInvalidParams, "'executables' must contain between 1 and 64 entries");
  }
  std::vector<std::string> names;
  for (const auto& element : *executables) {
    if (!element.is_string()) {
      return RpcResult::failure(rpc_code::kInvalidParams, "Every executable query must be a string");
    }
    names.push_back(element.get<std::string>());
  }
  std::optional<std::string> cwd = string_param(params, "cwd");
  std::optional<std::string> shell = string_param(params, "shell");

  std::vector<PathCandidate> candidates = collect_path_candidates(shell, cwd);
  for (const auto& name : names) {
    for (const auto& candidate : candidates) {
      if (auto path = resolve_executable(name, cwd, candidate.path, true)) {
        Json result = Json::object();
        result["available"] = true;
        result["executable"] = name;
        result["path"] = *path;
        result["source"] = candidate.source;
        result["authoritative"] = candidate.authoritative;
        return RpcResult::success(std::move(result));
      }
    }
  }
  bool asks_for_managed = false;
  for (const auto& name : names) asks_for_managed = asks_for_managed || name == "quillmoret";
  if (asks_for_managed) {
    if (auto home = home_dir()) {
      if (auto program = locate_managed_agent_program(*home)) {
        Json result = Json::object();
        result["available"] = true;
        result["executable"] = "quillmoret";
        result["path"] = to_valid_utf8(*program);
        result["source"] = "managedQuillmoret";
        result["authoritative"] = true;
        return RpcResult::success(std::move(result));
      }
    }
  }
  bool any_authoritative = false;
  for (const auto& candidate : candidates) any_authoritative = any_authoritative || candidate.authoritative;
  Json result = Json::object();
  result["available"] = false;
  result["authoritative"] = any_authoritative;
  return RpcResult::success(std::move(result));
}

constexpr MethodBinding kBindings[] = {
    {"session/info", handle_session_info},
    {"session/ping", handle_session_ping},
    {"session/token", handle_session_token},
    {"session/reconnect", handle_session_reconnect},
    {"admin/shutdownIfIdle", handle_shutdown_if_idle},
    {"system/resolveExecutable", handle_resolve_executable},
};

}  // namespace

RunningWork count_running_work(ServerState& state) {
  RunningWork work;
  work.terminals = state.terminals->live_terminal_count();
  {
    std::lock_guard<std::mutex> chat(state.agents->lock);
    work.chat_runs = agent_session::count_live_chat_runs(*state.agents);
  }
  // Shared app servers and scheduled executions do not exist in this server
  // yet; their registries hold none.
  work.shared_app_servers = 0;
  work.scheduled_executions = 0;
  return work;
}

void set_connected_client_counter(std::function<size_t()> counter) {
  std::lock_guard<std::mutex> guard(g_client_counter_lock);
  g_client_counter = std::move(counter);
}

std::span<const MethodBinding> session_method_bindings() { return kBindings; }

}  // namespace qm
