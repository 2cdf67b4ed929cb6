// Client connections of the daemon (and of the test listener).
#pragma once

#include <memory>

#include "main/handshake.h"

namespace qm {

struct ServerState;
class ClientRegistry;  // main/client_registry.h

// What every connection of one server shares.
struct ConnectionServices {
  std::shared_ptr<ServerState> state;
  std::shared_ptr<ClientRegistry> clients;
  std::shared_ptr<SessionTokenRegistry> tokens;
};

// Creates the client registry of a server.
std::shared_ptr<ClientRegistry> new_client_registry();

// Fills the notification sinks of `state` over the client registry (daemon).
void install_daemon_notification_sinks(const ConnectionServices& services);

// Takes over an accepted socket: starts its connection thread and returns at
// once. A thread that cannot be started is logged and the socket closed.
void spawn_client_connection(int fd, const ConnectionServices& services);

}  // namespace qm
