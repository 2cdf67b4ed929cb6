// The session of one relay channel, between a Mac and the daemon's socket:
// the plain hello and host reply, the admission through the cloud API, then
// sealed packets carrying the Mac's JSON-RPC stream into the daemon behind
// the channel filter, and admission renewals.
#pragma once

// Boost 1.74's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud_bridge/relay/rpc_stream.h"
#include "cloud_bridge/relay/runtime.h"

namespace qm::cloud_bridge {

inline constexpr size_t kMaxChannelHello = 16384;
inline constexpr size_t kDaemonReadSize = 65536;

// Serves the channel until the Mac, the relay or the daemon ends it, the
// admission runs out, or something fails; gives the failure's text, or
// nothing for a normal end.
asio::awaitable<TextError> serve_cloud_channel(RelayRuntime& runtime, RelayChannel& channel);

// The admit calls of the cloud API, for a channel's hello and for each of
// its renewals (blocking: they run curl).
TextResult<Json> admit_channel_ticket_task(const Config& relay, const std::string& workspace_id,
                                           const std::string& ticket);
TextResult<Json> admit_renewal_ticket_task(const Config& relay, const std::string& workspace_id,
                                           const std::string& ticket);

// How long until an admission that has `remaining_seconds` left must be
// renewed: the remaining time, but never longer than `longest`.
std::chrono::milliseconds channel_expiry_delay(uint64_t remaining_seconds, std::chrono::milliseconds longest);

}  // namespace qm::cloud_bridge
