// What every method handler receives, and how a group of methods makes its
// handlers known to the router.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "wire/handshake.h"
#include "wire/rpc.h"

namespace qm {

struct ServerState;

struct RequestContext {
  const RpcRequest& request;
  ServerState& state;
  SessionTokenRegistry& tokens;
  const ClientContext& client;
  size_t connected_client_count = 1;

  const Json& params() const { return request.params; }
  const std::string& method() const { return request.method; }
  const std::string& client_id() const { return client.client_id; }
};

using MethodHandler = RpcResult (*)(const RequestContext&);

struct MethodBinding {
  std::string_view name;
  MethodHandler handler;
};

// Each group of methods lists its handlers; the router's table names every
// method and where it runs, and takes the handler from these lists. A method
// whose group lists no handler yet answers "Method not found".
std::span<const MethodBinding> session_method_bindings();         // main/session_methods.cpp
std::span<const MethodBinding> fs_method_bindings();              // main/fs_methods.cpp
std::span<const MethodBinding> git_method_bindings();             // main/git_methods.cpp
std::span<const MethodBinding> worktree_status_method_bindings(); // main/worktree_status_methods.cpp
std::span<const MethodBinding> terminal_method_bindings();        // main/terminal_methods.cpp
std::span<const MethodBinding> agent_chat_method_bindings();      // dispatch/agent_chat_methods.cpp

// Handler for `terminal/write` sent without an id: runs, answers nothing.
// Provided by main/terminal_methods.cpp (a no-op until terminals exist).
void handle_terminal_write_notification(const RequestContext& ctx);

}  // namespace qm
