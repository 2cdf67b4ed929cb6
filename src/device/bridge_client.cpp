/*
 * Performs one blocking HTTP request to the bridge on the loopback address and turns the answer
 * into JSON or a failure text. The steps run in a line: connect, set timeouts, send everything,
 * read until the peer closes, split head from body, parse, and judge the status. Each call uses a
 * new socket, which ScopedFd closes on every return path.
 */
#include "device/bridge_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/scoped_fd.h"

namespace qm::device {

namespace {

// A device open may boot a simulator and a command may run for 600 s.
constexpr int kReadTimeoutSeconds = 620;
// Bounds each send on its own, so a large body may take longer in total as long as some bytes keep
// moving.
constexpr int kWriteTimeoutSeconds = 5;

void set_timeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

Result<Json> failure(std::string message) { return Result<Json>::failure(std::move(message)); }

}  // namespace

Result<Json> device_bridge_request(const DeviceBridgeValues& bridge, const std::string& method,
                                   const std::string& path, const std::optional<Json>& body) {
  ScopedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.get() < 0) return failure("Cannot reach device bridge: " + os_error_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(bridge.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected;
  do {
    connected = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return failure("Cannot reach device bridge: " + os_error_text(errno));
  set_timeout(socket.get(), SO_RCVTIMEO, kReadTimeoutSeconds);
  set_timeout(socket.get(), SO_SNDTIMEO, kWriteTimeoutSeconds);

  const std::string content = body ? dump_json(*body) : std::string();
  // "Connection: close" is essential: the reading loop below finds the end of the answer by the
  // closed connection and does not look at a length header. A request without a body still
  // declares a length of 0.
  const std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(bridge.port) +
                              "\r\nAuthorization: Bearer " + bridge.token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n" + content;
  size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the data, so `sent` marks where to go on. MSG_NOSIGNAL turns a
    // connection closed by the peer into an error return; without it SIGPIPE could end the
    // process.
    ssize_t n = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("Cannot send device request: " + os_error_text(errno));
    sent += static_cast<size_t>(n);
  }

  std::string answer;
  for (;;) {
    char buffer[65536];
    ssize_t n = ::recv(socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure("Cannot read device response: " + os_error_text(errno));
    if (n == 0) break;
    // Checked before appending, so the answer never grows past the limit; an answer of exactly 32
    // MiB, head included, still passes.
    if (answer.size() + static_cast<size_t>(n) > kBridgeAnswerLimit) {
      return failure("Device bridge answer exceeds 32 MiB");
    }
    answer.append(buffer, static_cast<size_t>(n));
  }
  const size_t end_of_head = answer.find("\r\n\r\n");
  if (end_of_head == std::string::npos) return failure("Device bridge returned malformed HTTP");
  const std::string head = to_valid_utf8(std::string_view(answer).substr(0, end_of_head));
  std::string error;
  // The 4 skips the blank line's "\r\n\r\n". The body is parsed before the status is looked at
  // because a failed request carries its reason in the JSON too; an error page that is not JSON is
  // thus reported as malformed JSON.
  auto parsed = parse_json_strict(std::string_view(answer).substr(end_of_head + 4), &error);
  if (!parsed) return failure("Device bridge returned malformed JSON: " + error);
  if (head.starts_with("HTTP/1.1 200")) return std::move(*parsed);
  const Json* message = json_member(*parsed, "error");
  // An empty error text would leave the caller without a reason, so it falls through to the
  // general message.
  if (message && message->is_string() && !message->get_ref<const std::string&>().empty()) {
    return failure(message->get<std::string>());
  }
  return failure("Device bridge request failed");
}

}  // namespace qm::device
