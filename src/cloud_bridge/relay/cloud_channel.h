// The session of one relay channel, between a Mac and the daemon's socket.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "cloud_bridge/relay/runtime.h"

namespace qm::cloud_bridge {

// For now the channel only waits for its inbound queue to close (the relay
// or the connection closed it) and ends with "Cloud client closed".
asio::awaitable<TextError> serve_cloud_channel(RelayChannel& channel);

}  // namespace qm::cloud_bridge
