// The method router: ownership checks, the method table, parameter readers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/handshake.h"
#include "dispatch/request_context.h"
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

std::string get_str_param(const Json& params, std::string_view key);
std::optional<uint16_t> read_u16_param(const Json& params, std::initializer_list<std::string_view> keys);
uint16_t read_int_param_or_default(const Json& params, std::string_view key, uint16_t fallback);
std::vector<std::string> read_paths_param(const Json& params);

// How an entry of the method table matches a name.
enum class MethodMatch {
  kExact,
  kPrefix,       // "scheduledTask/", "cloud.bridge."
  kBrowserRule,  // "browser." names of letters, digits, "_" and "."
};

// One entry of the method table. Prefix and rule entries are served by the
// binding whose name is the entry's `name` ("scheduledTask/", "cloud.bridge.",
// "browser."); that handler reads the full method name from its context.
struct MethodRoute {
  std::string_view name;
  MethodMatch match;
  bool background;  // for the family entries: their usual place, see runs_on_background_worker
};

// The method table in matching order.
std::span<const MethodRoute> method_routes();

// Test seam: while hooks are installed the router takes handlers only from
// `bindings` (and the id-less terminal/write from `terminal_write_notification`)
// instead of the method groups. nullopt restores the groups.
struct RouterTestHooks {
  std::vector<MethodBinding> bindings;
  void (*terminal_write_notification)(const RequestContext&) = nullptr;
};
void install_router_test_hooks(std::optional<RouterTestHooks> hooks);

}  // namespace qm
