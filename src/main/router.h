// The method router: ownership checks, the method table, parameter readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/handshake.h"
#include "main/rpc.h"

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

}  // namespace qm
