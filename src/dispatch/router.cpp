#include "dispatch/router.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/log.h"
#include "browser_remote/names.h"
#include "cloud_bridge/ownership.h"
#include "dispatch/method_families.h"
#include "dispatch/params.h"
#include "dispatch/server_state.h"

namespace qm {
namespace {

// The matching order of the families. Exact names never meet in two
// families; the order decides only between prefix and rule rows.
constexpr MethodFamily kFamilies[] = {
    session_methods,       system_methods,        admin_methods,         fs_methods,
    git_methods,           worktree_status_methods, terminal_methods,    terminal_control_methods,
    agent_methods,         agent_session_methods, agent_chat_methods,    scheduled_task_methods,
    browser_methods,       computer_methods,      device_methods,        cloud_bridge_methods,
};

constexpr const char* kAttachedElsewhere = "This shared conversation is attached to another Mac";
constexpr const char* kControlledElsewhere =
    "This conversation is controlled from another Mac. Use this Mac to take over.";

bool row_matches(const MethodRow& row, std::string_view method) {
  switch (row.match) {
    case MethodMatch::kExact:
      return method == row.name;
    case MethodMatch::kPrefix:
      return method.substr(0, row.name.size()) == row.name;
    case MethodMatch::kBrowserRule:
      return browser::is_browser_method_name(method);
  }
  return false;
}

struct MethodTable {
  std::vector<MethodRow> rows;
  std::unordered_map<std::string_view, const MethodRow*> exact;
};

const MethodTable& method_table() {
  static const MethodTable* table = [] {
    auto* t = new MethodTable();
    for (MethodFamily family : kFamilies) {
      for (const MethodRow& row : family()) t->rows.push_back(row);
    }
    for (const MethodRow& row : t->rows) {
      if (row.match == MethodMatch::kExact) t->exact.emplace(row.name, &row);
    }
    return t;
  }();
  return *table;
}

struct HandlerSource {
  std::unordered_map<std::string_view, MethodHandler> handlers;
  NotificationHandler terminal_write_notification = nullptr;
};

struct TestHookSlot {
  std::mutex lock;
  std::shared_ptr<const HandlerSource> source;
  std::shared_ptr<const std::vector<MethodBinding>> bindings;  // keeps the names alive
};

TestHookSlot& test_hooks() {
  static TestHookSlot slot;
  return slot;
}

std::shared_ptr<const HandlerSource> installed_test_hooks() {
  auto& slot = test_hooks();
  std::lock_guard<std::mutex> guard(slot.lock);
  return slot.source;
}

// The caller's terminal and run under either spelling of their names.
cloud_bridge::ConversationCaller conversation_caller(const Json& params) {
  cloud_bridge::ConversationCaller caller;
  caller.terminal_id =
      has_param(params, "terminalId") ? params["terminalId"] : json_member_or_null(params, "terminal_id");
  caller.run_id = has_param(params, "runId") ? params["runId"] : json_member_or_null(params, "run_id");
  return caller;
}

bool shared_attach_allowed(const Json& params, ServerState& state, const std::string& client_id) {
  const Json& shared_id =
      json_member_or_null(json_member_or_null(params, "environment"), "QUILLMORET_SHARED_SESSION_ID");
  std::optional<std::string> wanted;
  if (shared_id.is_string()) wanted = shared_id.get<std::string>();
  return cloud_bridge::shared_conversation_attach_allowed(*state.cloud_bridge_state, wanted,
                                                          json_member_or_null(params, "cwd"), client_id);
}

// The refusal of a request that fails its row's ownership check, or nullopt.
std::optional<RpcError> ownership_refusal(const MethodRow& row, const RpcRequest& request, ServerState& state,
                                          const ClientContext& client) {
  switch (row.ownership) {
    case OwnershipCheck::kNone:
      return std::nullopt;
    case OwnershipCheck::kConversationControl:
      if (cloud_bridge::conversation_control_allowed(*state.cloud_bridge_state, state.agents.get(),
                                                     conversation_caller(request.params), client.client_id)) {
        return std::nullopt;
      }
      return RpcError{rpc_code::kNotOwner, kControlledElsewhere, std::nullopt};
    case OwnershipCheck::kSharedConversationAttach:
      if (shared_attach_allowed(request.params, state, client.client_id)) return std::nullopt;
      return RpcError{rpc_code::kNotOwner, kAttachedElsewhere, std::nullopt};
  }
  return std::nullopt;
}

RpcResponse method_not_found(uint64_t id, const std::string& method) {
  return make_error_response_with_data(id, rpc_code::kMethodNotFound, "Method not found", method);
}

void run_notification(NotificationHandler handler, const RequestContext& ctx) {
  try {
    handler(ctx);
  } catch (const ParamTypeError&) {
    // Refused like the request would be; there is no one to answer.
  } catch (...) {
    log_line("RPC handler raised an exception: method=" + ctx.method());
  }
}

}  // namespace

RpcResult run_method_handler(MethodHandler handler, const RequestContext& ctx) {
  try {
    return handler(ctx);
  } catch (const ParamTypeError& e) {
    return RpcResult::failure(rpc_code::kInvalidParams, e.message());
  } catch (...) {
    log_line("RPC handler raised an exception: method=" + ctx.method());
    return RpcResult::failure(rpc_code::kInternalError, "Internal error");
  }
}

std::span<const MethodFamily> method_families() { return kFamilies; }

std::span<const MethodRow> method_rows() { return method_table().rows; }

const MethodRow* find_method_row(std::string_view method) {
  const MethodTable& table = method_table();
  if (auto it = table.exact.find(method); it != table.exact.end()) return it->second;
  for (const MethodRow& row : table.rows) {
    if (row.match != MethodMatch::kExact && row_matches(row, method)) return &row;
  }
  return nullptr;
}

bool runs_on_background_worker(std::string_view method) {
  const MethodRow* row = find_method_row(method);
  if (!row) return false;
  const MethodPlace place = row->place_of ? row->place_of(method) : row->place;
  return place == MethodPlace::kWorker;
}

void install_router_test_hooks(std::optional<RouterTestHooks> hooks) {
  auto& slot = test_hooks();
  std::lock_guard<std::mutex> guard(slot.lock);
  if (!hooks) {
    slot.source.reset();
    slot.bindings.reset();
    return;
  }
  auto bindings = std::make_shared<const std::vector<MethodBinding>>(std::move(hooks->bindings));
  auto source = std::make_shared<HandlerSource>();
  for (const auto& b : *bindings) {
    if (b.handler) source->handlers.emplace(b.name, b.handler);
  }
  source->terminal_write_notification = hooks->terminal_write_notification;
  slot.bindings = std::move(bindings);
  slot.source = std::move(source);
}

std::optional<RpcResponse> handle_rpc_request(const RpcRequest& request, ServerState& state,
                                              SessionTokenRegistry& tokens, const ClientContext& client,
                                              size_t connected_client_count) {
  const std::string& method = request.method;
  const MethodRow* row = find_method_row(method);
  if (row) {
    if (auto refusal = ownership_refusal(*row, request, state, client)) {
      if (!request.id) return std::nullopt;
      return response_from_result(*request.id, RpcResult::failure(std::move(*refusal)));
    }
  }

  const auto hooks = installed_test_hooks();
  RequestContext ctx{request, state, tokens, client, connected_client_count};
  if (!request.id) {
    if (!row) return std::nullopt;
    NotificationHandler notification = row->notification;
    if (hooks) notification = row->name == "terminal/write" ? hooks->terminal_write_notification : nullptr;
    if (notification) run_notification(notification, ctx);
    return std::nullopt;
  }
  const uint64_t id = *request.id;
  if (!row) return method_not_found(id, method);
  if (row->refuse_name) {
    if (auto refusal = row->refuse_name(method)) return response_from_result(id, RpcResult::failure(std::move(*refusal)));
  }
  MethodHandler handler = row->handler;
  if (hooks) {
    auto it = hooks->handlers.find(row->name);
    handler = it == hooks->handlers.end() ? nullptr : it->second;
  }
  if (!handler) return method_not_found(id, method);
  return response_from_result(id, run_method_handler(handler, ctx));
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

}  // namespace qm
