// Calls a method handler directly, as the router would, for tests of one
// method family.
#pragma once

#include <gtest/gtest.h>

#include <span>
#include <string>

#include "dispatch/request_context.h"

namespace qm::test {

inline RpcResult call_method_binding(std::span<const MethodBinding> bindings, const std::string& method, Json params,
                                     ServerState& state, SessionTokenRegistry& tokens, const ClientContext& client) {
  RpcRequest request;
  request.jsonrpc = "2.0";
  request.id = 1;
  request.method = method;
  request.params = std::move(params);
  RequestContext ctx{request, state, tokens, client, 1};
  for (const auto& binding : bindings) {
    if (binding.name == method) return binding.handler(ctx);
  }
  ADD_FAILURE() << "no handler for " << method;
  return RpcResult::failure(rpc_code::kMethodNotFound, "Method not found");
}

}  // namespace qm::test
