// The router: finds a method's row, applies the ownership checks, and runs
// the row's handler. The rows themselves live in the family files
// (`dispatch/<family>_methods.cpp`); the router keeps only the order in which
// the families are matched and the rules for prefixes and names.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "dispatch/request_context.h"
#include "wire/handshake.h"
#include "wire/rpc.h"

namespace qm {

struct ServerState;

// True when a request with an id for `method` runs on a background worker
// rather than on the connection thread.
bool runs_on_background_worker(std::string_view method);

std::optional<RpcResponse> handle_rpc_request(const RpcRequest& request, ServerState& state,
                                              SessionTokenRegistry& tokens, const ClientContext& client,
                                              size_t connected_client_count);

// handle_rpc_request, logging handlers that take 250 ms or more.
std::optional<RpcResponse> dispatch_rpc_timed(const RpcRequest& request, ServerState& state,
                                              SessionTokenRegistry& tokens, const ClientContext& client,
                                              size_t connected_client_count);

// Runs one handler. A parameter of the wrong type (ParamTypeError) is
// answered -32602 naming it; any other exception is -32603 "Internal error"
// (only the method name is logged: the exception text may quote the request).
RpcResult run_method_handler(MethodHandler handler, const RequestContext& ctx);

// Every row of every family, in matching order.
std::span<const MethodRow> method_rows();

// The row that serves `method`, or null.
const MethodRow* find_method_row(std::string_view method);

// Test seam: while hooks are installed the router takes handlers only from
// `bindings` (and the id-less terminal/write from `terminal_write_notification`)
// instead of the rows. nullopt restores the rows.
struct RouterTestHooks {
  std::vector<MethodBinding> bindings;
  NotificationHandler terminal_write_notification = nullptr;
};
void install_router_test_hooks(std::optional<RouterTestHooks> hooks);

}  // namespace qm
