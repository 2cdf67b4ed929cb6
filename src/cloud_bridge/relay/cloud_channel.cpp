#include "cloud_bridge/relay/cloud_channel.h"

namespace qm::cloud_bridge {

asio::awaitable<TextError> serve_cloud_channel(RelayChannel& channel) {
  // The await stays out of the loop's condition: g++ 12 miscompiles an
  // awaited condition here (the program traps at run time).
  for (;;) {
    auto payload = co_await channel.inbound->async_pop(asio::use_awaitable);
    if (!payload) break;
  }
  TextError closed = std::string("Cloud client closed");
  co_return closed;
}

}  // namespace qm::cloud_bridge
