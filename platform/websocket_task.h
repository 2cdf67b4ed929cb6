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

namespace qm::platform {

// A platform error: a domain such as "NSURLErrorDomain" or
// "NSPOSIXErrorDomain" and its code.
struct PlatformError {
  std::string domain;
  long code = 0;
};

inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
inline constexpr const char* kUrlErrorDomain = "NSURLErrorDomain";
// URL error codes used here.
inline constexpr long kUrlErrorTimedOut = -1001;
inline constexpr long kUrlErrorCannotFindHost = -1003;
inline constexpr long kUrlErrorCannotConnectToHost = -1004;
inline constexpr long kUrlErrorNetworkConnectionLost = -1005;
inline constexpr long kUrlErrorBadServerResponse = -1011;
inline constexpr long kUrlErrorSecureConnectionFailed = -1200;
inline constexpr long kUrlErrorServerCertificateUntrusted = -1202;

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
