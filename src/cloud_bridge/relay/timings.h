// The relay's timers and the reconnect back-off. The defaults are the relay
// protocol's; tests replace them to run in milliseconds.
#pragma once

#include <chrono>
#include <functional>

namespace qm::cloud_bridge {

struct RelayTimings {
  std::chrono::milliseconds handshake{15000};     // each handshake read
  std::chrono::milliseconds connect{20000};       // TCP, TLS and upgrade together
  std::chrono::milliseconds keep_alive{25000};    // keep-alive period
  std::chrono::milliseconds silence{55000};       // relay quiet this long: gone
  std::chrono::milliseconds registry_poll{5000};  // between session registry refreshes
  std::chrono::milliseconds channel_hello{15000};  // a channel's first payload
  std::chrono::milliseconds channel_renewal{60000};  // longest wait for a channel's next renewal
  // How long to wait for a back-off delay of the given seconds; null waits
  // the delay itself.
  std::function<std::chrono::milliseconds(std::chrono::seconds)> backoff_sleep;
};

}  // namespace qm::cloud_bridge
