// One connection to a workspace's relay: the host ticket, the WebSocket
// upgrade (TLS for wss), the handshake that proves the relay identity, and
// the frame loop that carries the relay's channels to their tasks.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "base/json.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/relay/runtime.h"

namespace qm::cloud_bridge {

// How a connection ended: cleanly (the relay's end or close, or changed
// relay settings) or with an error text.
struct RelayEnd {
  bool clean = false;
  std::string error;
};

asio::awaitable<RelayEnd> run_relay_connection(RelayRuntime& runtime, Workspace workspace, Config relay,
                                               std::shared_ptr<CloudBridgeState> state);

// The host ticket answer's relay address must start with one of
// "wss://", "ws://127.0.0.1:" and "ws://localhost:".
bool is_allowed_relay_url(std::string_view url);

// A header value: visible ASCII, spaces and tabs.
bool is_valid_header_value(std::string_view value);

}  // namespace qm::cloud_bridge
