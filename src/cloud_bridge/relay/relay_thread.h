// One thread per relay workspace: it keeps the workspace's relay connection
// up with a growing delay after failures, and stops by itself when the
// workspace, its relay settings or the daemon's bridge state are gone. Also
// the tasks a connection runs on that thread: one per channel, and the
// session registry poller.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "base/json.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/relay/runtime.h"
#include "cloud_bridge/relay/spawn.h"

namespace qm::cloud_bridge {

// The thread's body: a single-threaded runtime with a small blocking pool,
// running the reconnect loop to its end.
void run_relay_thread(std::string workspace_id, std::weak_ptr<CloudBridgeState> state, RelayTimings timings);

// Reconnects until the state, the workspace or its relay settings are gone;
// then takes the workspace id out of `running_relays`.
asio::awaitable<void> run_relay_reconnect_loop(RelayRuntime& runtime, std::string workspace_id,
                                               std::weak_ptr<CloudBridgeState> state);

// Runs the channel's session, logs its error, and always tells the relay
// that the channel closed (unless the connection has ended).
asio::awaitable<void> run_relay_channel_task(RelayRuntime& runtime, RelayChannel channel);

// The session registry refresh of one connection, every registry_poll,
// until stopped.
struct RegistryPoller {
  explicit RegistryPoller(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  bool stopped = false;
  void stop() {
    stopped = true;
    timer.cancel();
  }
};
asio::awaitable<void> run_relay_registry_poller(RelayRuntime& runtime, std::shared_ptr<RegistryPoller> poller,
                                                Workspace workspace, std::weak_ptr<CloudBridgeState> state);

// The host ticket of one connection attempt, fetched on the blocking pool.
asio::awaitable<TextResult<Json>> request_host_ticket_task(RelayRuntime& runtime, Config relay,
                                                           std::string workspace_id);

}  // namespace qm::cloud_bridge
