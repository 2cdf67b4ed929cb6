// A WebSocket client task as the Mac programs use one: `wss` only, in an
// ephemeral session (nothing stored), the server's chain checked against the
// system trust store and its host name, redirects and any handshake answer
// other than 101 refused, binary and text messages, pings answered, and
// every failure reported as a (domain, code) pair.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/platform_error.h"

namespace qm::platform {

struct WebSocketRequest {
  std::string url;  // "wss://host[:port][/path]"
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds timeout{std::chrono::seconds(120)};  // to connect and upgrade
};

struct WebSocketMessage {
  std::string data;
  bool text = false;
};

class WebSocketTask {
 public:
  // Gives nullptr for a URL that is not wss://host[:port][/path].
  static std::unique_ptr<WebSocketTask> create(const WebSocketRequest& request, size_t max_message_size);
  ~WebSocketTask();

  // Starts connecting and the handshake; sends and receives wait for it.
  void resume();
  // Sends one message and waits until it is written.
  std::optional<PlatformError> send(std::string_view data, bool binary);
  // Waits for the next whole message.
  std::variant<WebSocketMessage, PlatformError> receive();
  // Sends a close frame with `close_code` without waiting for the peer's
  // answer; returns once the frame is written (or could not be).
  void cancel(uint16_t close_code);
  // The code of the peer's close frame, once one arrived.
  std::optional<uint16_t> close_code() const;

  struct Impl;

 private:
  explicit WebSocketTask(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::platform
