// Calls a method's handler directly, as the router would, for tests of one
// method family.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "dispatch/request_context.h"
#include "dispatch/router.h"

namespace qm::test {

inline RpcResult call_method_handler(const std::string& method, Json params, ServerState& state,
                                     SessionTokenRegistry& tokens, const ClientContext& client) {
  RpcRequest request;
  request.jsonrpc = "2.0";
  request.id = 1;
  request.method = method;
  request.params = std::move(params);
  RequestContext ctx{request, state, tokens, client, 1};
  const MethodRow* row = find_method_row(method);
  if (!row || !row->handler) {
    ADD_FAILURE() << "no handler for " << method;
    return RpcResult::failure(rpc_code::kMethodNotFound, "Method not found");
  }
  return run_method_handler(row->handler, ctx);
}

}  // namespace qm::test
