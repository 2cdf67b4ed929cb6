#include "dispatch/router.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "cloud_bridge/shared_conversations.h"
#include "base/log.h"
#include "dispatch/server_state.h"

namespace qm {
namespace {

constexpr bool kWorker = true;
constexpr bool kInline = false;
constexpr MethodMatch kExact = MethodMatch::kExact;

// Where every method runs is decided here and nowhere else.
constexpr MethodRoute kRoutes[] = {
    {"session/info", kExact, kInline},
    {"computer.command", kExact, kWorker},
    {"computer.policy", kExact, kWorker},
    {"browser.", MethodMatch::kBrowserRule, kWorker},
    {"device.list", kExact, kWorker},
    {"device.open", kExact, kWorker},
    {"device.command", kExact, kWorker},
    {"device.close", kExact, kWorker},
    {"session/ping", kExact, kInline},
    {"system/resolveExecutable", kExact, kWorker},
    {"session/token", kExact, kInline},
    {"session/reconnect", kExact, kInline},
    {"scheduledTask/", MethodMatch::kPrefix, kInline},
    {"admin/shutdownIfIdle", kExact, kInline},
    {"fs/stat", kExact, kWorker},
    {"fs/listDir", kExact, kWorker},
    {"fs/readFile", kExact, kWorker},
    {"fs/writeFile", kExact, kInline},
    {"fs/mkdir", kExact, kInline},
    {"fs/symlink", kExact, kInline},
    {"fs/remove", kExact, kInline},
    {"fs/rename", kExact, kInline},
    {"fs/copy", kExact, kInline},
    {"fs/watch", kExact, kInline},
    {"fs/unwatch", kExact, kInline},
    {"git/status", kExact, kWorker},
    {"git/diff", kExact, kWorker},
    {"git/log", kExact, kWorker},
    {"git/branches", kExact, kWorker},
    {"git/remotes", kExact, kWorker},
    {"git/commit", kExact, kInline},
    {"git/add", kExact, kInline},
    {"git/stage", kExact, kInline},
    {"git/unstage", kExact, kInline},
    {"git/checkout", kExact, kInline},
    {"git/worktreeList", kExact, kWorker},
    {"git/worktreeStatusSnapshot", kExact, kWorker},
    {"git/worktreeStatusSubscribe", kExact, kWorker},
    {"git/worktreeStatusHint", kExact, kWorker},
    {"git/worktreeStatusUnsubscribe", kExact, kWorker},
    {"git/worktreeComparisonBase", kExact, kWorker},
    {"git/worktreeAdd", kExact, kInline},
    {"git/worktreeRemove", kExact, kWorker},
    {"git/worktreePrune", kExact, kInline},
    {"git/branchExists", kExact, kWorker},
    {"git/referenceExists", kExact, kWorker},
    {"git/hasCommits", kExact, kWorker},
    {"git/mergeBase", kExact, kWorker},
    {"git/commitSHA", kExact, kWorker},
    {"git/pullRequestFetch", kExact, kInline},
    {"git/pullRequestConflictFiles", kExact, kWorker},
    {"git/pullRequestRefDelete", kExact, kInline},
    {"git/worktreeBaseFetch", kExact, kInline},
    {"git/worktreeBaseRefDelete", kExact, kInline},
    {"agent/detect", kExact, kWorker},
    {"agent/catalog", kExact, kWorker},
    {"agent/providerSettings", kExact, kWorker},
    {"agent/setProviderRoute", kExact, kWorker},
    {"agent/setProviderKey", kExact, kWorker},
    {"agent/saveQuillmoretSession", kExact, kWorker},
    {"agent/install", kExact, kWorker},
    {"agent/readiness", kExact, kWorker},
    {"agent/prepare", kExact, kWorker},
    {"cloud.bridge.", MethodMatch::kPrefix, kInline},
    {"terminal.control", kExact, kWorker},
    {"terminal/controlResult", kExact, kInline},
    {"agent/renameResult", kExact, kInline},
    {"agent.rename", kExact, kWorker},
    {"agentSession/discover", kExact, kInline},
    {"agentSession/register", kExact, kInline},
    {"agentSession/snapshot", kExact, kInline},
    {"agentSession/foregroundSnapshot", kExact, kInline},
    {"agentSession/history", kExact, kInline},
    {"agentSession/stopTerminalFrontend", kExact, kInline},
    {"agentSession/startTerminalFrontend", kExact, kInline},
    {"agentChat/start", kExact, kInline},
    {"agentChat/interrupt", kExact, kInline},
    {"agentChat/write", kExact, kInline},
    {"agentChat/closeInput", kExact, kInline},
    {"agentChat/release", kExact, kInline},
    {"agentChat/events", kExact, kInline},
    {"agentChat/list", kExact, kInline},
    {"terminal/create", kExact, kInline},
    {"terminal/write", kExact, kInline},
    {"terminal/resize", kExact, kInline},
    {"terminal/close", kExact, kInline},
    {"terminal/list", kExact, kInline},
    {"terminal/listeningPorts", kExact, kInline},
    {"terminal/getBuffer", kExact, kInline},
    {"terminal/getDelta", kExact, kInline},
};

// The family entries decide per name.
struct NamedPlace {
  std::string_view name;
  bool background;
};

constexpr NamedPlace kCloudBridgeMethods[] = {
    {"cloud.bridge.call", kWorker},          {"cloud.bridge.register", kInline},
    {"cloud.bridge.identity", kInline},      {"cloud.bridge.enableRelay", kWorker},
    {"cloud.bridge.claim", kWorker},         {"cloud.bridge.sharedState", kWorker},
    {"cloud.bridge.presentation.get", kWorker}, {"cloud.bridge.presentation.put", kWorker},
    {"cloud.bridge.capture", kWorker},       {"cloud.bridge.manifest", kWorker},
    {"cloud.bridge.read", kInline},          {"cloud.bridge.ack", kInline},
};

constexpr std::string_view kInlineBrowserMethods[] = {"browser.runtime.status", "browser.runtime.install"};

// Two names of one method.
constexpr std::string_view kGitStage = "git/stage";
constexpr std::string_view kGitAdd = "git/add";

constexpr const char* kAttachedElsewhere = "This shared conversation is attached to another Mac";
constexpr const char* kControlledElsewhere =
    "This conversation is controlled from another Mac. Use this Mac to take over.";

constexpr std::string_view kConversationControlMethods[] = {
    "terminal/write",      "terminal/resize",    "terminal/close",
    "agentChat/write",     "agentChat/interrupt", "agentChat/closeInput",
    "agentChat/release",   "agentSession/stopTerminalFrontend", "agentSession/startTerminalFrontend",
};

bool is_browser_method_name(std::string_view name) {
  if (name.size() < 9 || name.substr(0, 8) != "browser.") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

const NamedPlace* find_cloud_bridge_method(std::string_view name) {
  for (const auto& m : kCloudBridgeMethods) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

const MethodRoute* find_route(std::string_view method) {
  static const auto* exact = [] {
    auto* map = new std::unordered_map<std::string_view, const MethodRoute*>();
    for (const auto& r : kRoutes) {
      if (r.match == MethodMatch::kExact) map->emplace(r.name, &r);
    }
    return map;
  }();
  if (auto it = exact->find(method); it != exact->end()) return it->second;
  for (const auto& r : kRoutes) {
    switch (r.match) {
      case MethodMatch::kExact:
        break;
      case MethodMatch::kPrefix:
        if (method.substr(0, r.name.size()) == r.name) return &r;
        break;
      case MethodMatch::kBrowserRule:
        if (is_browser_method_name(method)) return &r;
        break;
    }
  }
  return nullptr;
}

struct HandlerSource {
  std::unordered_map<std::string_view, MethodHandler> handlers;
  void (*terminal_write_notification)(const RequestContext&) = nullptr;
};

void add_bindings(HandlerSource& source, std::span<const MethodBinding> bindings) {
  for (const auto& b : bindings) {
    if (b.handler) source.handlers.emplace(b.name, b.handler);
  }
}

std::shared_ptr<const HandlerSource> group_handlers() {
  static const auto source = [] {
    auto s = std::make_shared<HandlerSource>();
    add_bindings(*s, session_method_bindings());
    add_bindings(*s, fs_method_bindings());
    add_bindings(*s, git_method_bindings());
    add_bindings(*s, worktree_status_method_bindings());
    add_bindings(*s, terminal_method_bindings());
    add_bindings(*s, agent_chat_method_bindings());
    s->terminal_write_notification = &handle_terminal_write_notification;
    return std::shared_ptr<const HandlerSource>(std::move(s));
  }();
  return source;
}

struct TestHookSlot {
  std::mutex lock;
  std::shared_ptr<const HandlerSource> source;
  std::shared_ptr<const std::vector<MethodBinding>> bindings;  // keeps the names alive
};

TestHookSlot& test_hooks() {
  static TestHookSlot slot;
  return slot;
}

std::shared_ptr<const HandlerSource> current_handlers() {
  auto& slot = test_hooks();
  {
    std::lock_guard<std::mutex> guard(slot.lock);
    if (slot.source) return slot.source;
  }
  return group_handlers();
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool has_key(const Json& object, std::string_view key) {
  return object.is_object() && object.find(key) != object.end();
}

bool is_text_equal(const Json& value, const Json& other) {
  return value.is_string() && other.is_string() && value.get_ref<const std::string&>() == other.get_ref<const std::string&>();
}

// A Chat may join a shared conversation only from the Mac it is attached to,
// and only in the conversation's own folder.
bool shared_conversation_attach_allowed(const Json& params, ServerState& state, const std::string& client_id) {
  const Json& shared_id = member_or_null(member_or_null(params, "environment"), "QUILLMORET_SHARED_SESSION_ID");
  if (!shared_id.is_string()) return true;
  const auto& wanted = shared_id.get_ref<const std::string&>();
  auto& bridge = *state.cloud_bridge_state;
  std::lock_guard<std::mutex> guard(bridge.records_lock);
  for (const auto& [workspace_id, workspace] : bridge.records.workspaces) {
    for (const auto& [session_id, session] : workspace.sessions) {
      if (session.id != wanted) continue;
      if (!session.active_client_id || *session.active_client_id != client_id) return false;
      return member_or_null(session.native_reference, "cwd") == member_or_null(params, "cwd");
    }
  }
  return false;
}

bool is_conversation_control_method(std::string_view method) {
  return std::find(std::begin(kConversationControlMethods), std::end(kConversationControlMethods), method) !=
         std::end(kConversationControlMethods);
}

// A conversation shared through a relay is driven only by the Mac that holds it.
bool conversation_control_allowed(const Json& params, ServerState& state, const std::string& client_id) {
  const Json& terminal = has_key(params, "terminalId") ? params["terminalId"] : member_or_null(params, "terminal_id");
  const Json& run = has_key(params, "runId") ? params["runId"] : member_or_null(params, "run_id");
  Json caller = Json::object();
  caller["terminal_id"] = terminal;
  caller["chat_run_id"] = run;
  // Resolved before the registry lock: it takes the agent registry's lock.
  const auto identity = cloud_bridge::resolve_caller_conversation(state, caller);

  auto matches = [&](const cloud_bridge::Session& session) {
    const Json& native = session.native_reference;
    if (terminal.is_string() && is_text_equal(terminal, member_or_null(native, "terminal_id"))) return true;
    if (run.is_string() && is_text_equal(run, member_or_null(native, "run_id"))) return true;
    return identity && cloud_bridge::conversation_identity_matches(session, *identity);
  };
  auto controlled_by_caller = [&](const cloud_bridge::Session& session) {
    return session.active_client_id && *session.active_client_id == client_id;
  };

  auto& bridge = *state.cloud_bridge_state;
  std::lock_guard<std::mutex> guard(bridge.records_lock);
  for (const auto& [workspace_id, workspace] : bridge.records.workspaces) {
    if (!workspace.relay) continue;
    for (const auto* sessions : {&workspace.sessions, &workspace.retired_sessions}) {
      for (const auto& [session_id, session] : *sessions) {
        if (matches(session) && !controlled_by_caller(session)) return false;
      }
    }
  }
  return true;
}

RpcResponse method_not_found(uint64_t id, const std::string& method) {
  return make_error_response_with_data(id, rpc_code::kMethodNotFound, "Method not found", method);
}

// A throwing handler must not take the connection down with it. Only the
// method name is logged: the exception text may quote the request.
RpcResult run_handler(MethodHandler handler, const RequestContext& ctx) {
  try {
    return handler(ctx);
  } catch (...) {
    log_line("RPC handler raised an exception: method=" + ctx.method());
    return RpcResult::failure(rpc_code::kInternalError, "Internal error");
  }
}

}  // namespace

std::span<const MethodRoute> method_routes() { return kRoutes; }

bool runs_on_background_worker(std::string_view method) {
  const MethodRoute* route = find_route(method);
  if (!route) return false;
  if (route->match == MethodMatch::kBrowserRule) {
    return std::find(std::begin(kInlineBrowserMethods), std::end(kInlineBrowserMethods), method) ==
           std::end(kInlineBrowserMethods);
  }
  if (route->match == MethodMatch::kPrefix && route->name == "cloud.bridge.") {
    const NamedPlace* m = find_cloud_bridge_method(method);
    return m && m->background;
  }
  return route->background;
}

void install_router_test_hooks(std::optional<RouterTestHooks> hooks) {
  auto& slot = test_hooks();
  std::lock_guard<std::mutex> guard(slot.lock);
  if (!hooks) {
    slot.source.reset();
    return;
  }
  auto bindings = std::make_shared<const std::vector<MethodBinding>>(std::move(hooks->bindings));
  auto source = std::make_shared<HandlerSource>();
  add_bindings(*source, *bindings);
  source->terminal_write_notification = hooks->terminal_write_notification;
  slot.bindings = std::move(bindings);
  slot.source = std::move(source);
}

std::optional<RpcResponse> handle_rpc_request(const RpcRequest& request, ServerState& state,
                                              SessionTokenRegistry& tokens, const ClientContext& client,
                                              size_t connected_client_count) {
  const std::string& method = request.method;
  if (method == "agentChat/start" && !shared_conversation_attach_allowed(request.params, state, client.client_id)) {
    if (!request.id) return std::nullopt;
    return make_error_response(*request.id, rpc_code::kNotOwner, kAttachedElsewhere);
  }
  if (is_conversation_control_method(method) &&
      !conversation_control_allowed(request.params, state, client.client_id)) {
    if (!request.id) return std::nullopt;
    return make_error_response(*request.id, rpc_code::kNotOwner, kControlledElsewhere);
  }

  const auto handlers = current_handlers();
  RequestContext ctx{request, state, tokens, client, connected_client_count};
  if (!request.id) {
    if (method == "terminal/write" && handlers->terminal_write_notification) {
      try {
        handlers->terminal_write_notification(ctx);
      } catch (...) {
        log_line("RPC handler raised an exception: method=" + method);
      }
    }
    return std::nullopt;
  }
  const uint64_t id = *request.id;

  const MethodRoute* route = find_route(method);
  if (!route) return method_not_found(id, method);
  if (route->match == MethodMatch::kPrefix && route->name == "cloud.bridge." && !find_cloud_bridge_method(method)) {
    return make_error_response(id, rpc_code::kInvalidParams, "Unsupported cloud bridge operation");
  }
  auto it = handlers->handlers.find(route->name);
  if (it == handlers->handlers.end() && route->name == kGitStage) it = handlers->handlers.find(kGitAdd);
  if (it == handlers->handlers.end()) return method_not_found(id, method);
  return response_from_result(id, run_handler(it->second, ctx));
}

std::optional<RpcResponse> dispatch_rpc_timed(const RpcRequest& request, ServerState& state,
                                              SessionTokenRegistry& tokens, const ClientContext& client,
                                              size_t connected_client_count) {
  const auto started = std::chrono::steady_clock::now();
  auto response = handle_rpc_request(request, state, tokens, client, connected_client_count);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  if (elapsed >= std::chrono::milliseconds(250)) {
    log_line("slow RPC handler: client=" + client.client_id + " role=" +
             std::string(channel_role_log_name(client.role)) + " method=" + request.method +
             " id=" + std::to_string(request.id.value_or(0)) + " durationMs=" + std::to_string(elapsed.count()));
  }
  return response;
}

std::string get_str_param(const Json& params, std::string_view key) {
  const Json& v = member_or_null(params, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<uint16_t> read_u16_param(const Json& params, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    const Json& v = member_or_null(params, key);
    if (v.is_number_unsigned()) return static_cast<uint16_t>(std::min<uint64_t>(v.get<uint64_t>(), 65535));
    if (v.is_number_integer() && v.get<int64_t>() >= 0) {
      return static_cast<uint16_t>(std::min<int64_t>(v.get<int64_t>(), 65535));
    }
  }
  return std::nullopt;
}

uint16_t read_int_param_or_default(const Json& params, std::string_view key, uint16_t fallback) {
  return read_u16_param(params, {key}).value_or(fallback);
}

std::vector<std::string> read_paths_param(const Json& params) {
  const Json& value = has_key(params, "paths") ? params["paths"] : member_or_null(params, "files");
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& element : value) {
      if (element.is_string()) out.push_back(element.get<std::string>());
    }
  }
  if (out.empty()) out.push_back(".");
  return out;
}

}  // namespace qm
