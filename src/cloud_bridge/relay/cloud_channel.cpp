#include "cloud_bridge/relay/cloud_channel.h"

namespace qm::cloud_bridge {

asio::awaitable<TextError> serve_cloud_channel(RelayChannel& channel) {
  while (co_await channel.inbound->async_pop(asio::use_awaitable)) {
  }
  co_return std::string("Cloud client closed");
}

}  // namespace qm::cloud_bridge
