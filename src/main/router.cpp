/*
 * Answers a request that has an id with a "Method not found" error whose data is the method name.
 * A request without an id is a notification, which gets no reply in JSON-RPC.
 */
#include "main/router.h"

#include "main/server_state.h"

namespace qm {

// No method name is sent to a background worker.
bool runs_on_background_worker(std::string_view) { return false; }

std::optional<RpcResponse> handle_rpc_request(const RpcRequest& request, ServerState&, SessionTokenRegistry&,
                                              const ClientContext&, size_t) {
  if (!request.id) return std::nullopt;
  return make_error_response_with_data(*request.id, rpc_code::kMethodNotFound, "Method not found", request.method);
}

std::optional<RpcResponse> dispatch_rpc_timed(const RpcRequest& request, ServerState& state,
                                              SessionTokenRegistry& tokens, const ClientContext& client,
                                              size_t connected_client_count) {
  return handle_rpc_request(request, state, tokens, client, connected_client_count);
}

}  // namespace qm
