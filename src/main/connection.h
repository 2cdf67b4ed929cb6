// Client connections of the daemon (and of the test listener).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "wire/handshake.h"
#include "wire/rpc.h"

namespace qm {

struct ServerState;
class ClientRegistry;  // main/client_registry.h

// Seams for tests only; a server never sets them.
struct ConnectionTestHooks {
  // Methods that run on a background worker in addition to the router's.
  std::function<bool(std::string_view method)> runs_on_worker;
  // Serves a request in place of the router when it answers true.
  std::function<bool(const RpcRequest&, const ClientContext&, std::optional<RpcResponse>* response)> dispatch;
  // Makes the start of the named thread ("writer", "worker-N") fail with this errno.
  std::function<int(std::string_view thread)> fail_thread_start;
  // Called as the last step of every connection thread.
  std::function<void()> on_connection_end;
};

// What every connection of one server shares.
struct ConnectionServices {
  std::shared_ptr<ServerState> state;
  std::shared_ptr<ClientRegistry> clients;
  std::shared_ptr<SessionTokenRegistry> tokens;
  std::shared_ptr<const ConnectionTestHooks> test_hooks;
};

// Creates the client registry of a server.
std::shared_ptr<ClientRegistry> new_client_registry();

// Takes over an accepted socket: starts its connection thread and returns at
// once. A thread that cannot be started is logged and the socket closed;
// answers whether the thread started.
bool spawn_client_connection(int fd, const ConnectionServices& services);

// Serves one accepted socket to its end on the calling thread; closes it.
void serve_daemon_client(int fd, const ConnectionServices& services);

}  // namespace qm
