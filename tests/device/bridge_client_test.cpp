// The HTTP client of the device bridge against a stand-in that answers one
// canned response per connection and records the request it got.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "device/bridge_client.h"

namespace qm::device {
namespace {

// Serves exactly one connection on a thread of its own. The destructor joins that thread, so each
// server needs one client call; without it the accept would wait forever and so would the join.
class OneAnswerServer {
 public:
  explicit OneAnswerServer(std::string answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the system picks a free one, which is read back after the bind. Tests
    // running side by side do not collide.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket already listens. A client that connects before the thread
    // reaches its accept is queued by the system, not refused.
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() {
    // Joined before the close, so the listener is not closed while the thread still uses it.
    thread_.join();
    ::close(listener_);
  }
  uint16_t port() const { return port_; }
  // Valid once the client's call returned.
  const std::string& request() const { return request_; }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    // The head, then as many bytes as it announces.
    size_t wanted = std::string::npos;
    // `wanted` starts at the largest value, so reading goes on until the head is complete and has
    // given the real size.
    while (request_.size() < wanted) {
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
      auto end = request_.find("\r\n\r\n");
      auto length = request_.find("Content-Length: ");
      if (end != std::string::npos && length != std::string::npos) {
        // The 4 is the blank line's length and the 16 that of "Content-Length: ". With a body of
        // 14 bytes the request ends 18 bytes after `end`.
        wanted = end + 4 + std::stoul(request_.substr(length + 16));
      }
    }
    // Nothing is sent until the request is complete, so `request_` no longer changes once the
    // client has an answer.
    size_t sent = 0;
    while (sent < answer_.size()) {
      // A send may take only part of the bytes, hence the loop. A client that gives up early, as
      // with the oversized answer, leads to an error here rather than a SIGPIPE that would end the
      // test program.
      ssize_t n = ::send(fd, answer_.data() + sent, answer_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(fd);
  }

  std::string answer_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

DeviceBridgeValues bridge_on(uint16_t port) { return {std::string(64, 'b'), "/a", "/n", port}; }

// The header names are in lower case, so the client has to match them without regard to case, as
// HTTP requires.
std::string http(const std::string& status, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\ncontent-type: application/json\r\ncontent-length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(BridgeClient, SendsOneRequestWithTheTokenAndReturnsTheJsonOfA200) {
  OneAnswerServer server(http("200 OK", "{\"closed\":true,\"platform\":null}"));
  auto answer = device_bridge_request(bridge_on(server.port()), "POST", "/managed/close", Json{{"owner", "t1"}});
  ASSERT_TRUE(answer) << answer.error().message;
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(*answer, (Json{{"closed", true}, {"platform", nullptr}}));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.request(), "POST /managed/close HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Bearer " +
                                  std::string(64, 'b') +
                                  "\r\nContent-Type: application/json\r\nContent-Length: 14\r\nConnection: close\r\n\r\n"
                                  "{\"owner\":\"t1\"}");
}

TEST(BridgeClient, AnswersThatAreNotA200OrNotJsonFailWithTheirText) {
  // A non-empty `error` text is passed on as it is; the number 7 and the empty text give the
  // general message. A body that is no JSON is reported as such, whatever the status, and so are
  // an empty body and text after the value. An answer without the blank line after its head is
  // malformed HTTP. In the last row the body alone equals the limit, and the head takes the answer
  // over it.
  const std::pair<std::string, std::string> cases[] = {
      {http("400 Bad Request", "{\"error\":\"Device was not found on this host.\"}"), "Device was not found on this host."},
      {http("503 Service Unavailable", "{\"error\":\"The hub lost its simulators.\"}"), "The hub lost its simulators."},
      {http("500 Internal Server Error", "{\"ok\":false,\"error\":7}"), "Device bridge request failed"},
      {http("401 Unauthorized", "{\"error\":\"\"}"), "Device bridge request failed"},
      {http("404 Not Found", "<html>no route</html>"), "Device bridge returned malformed JSON: "},
      {http("200 OK", ""), "Device bridge returned malformed JSON: "},
      {http("200 OK", "{\"a\":1} trailing"), "Device bridge returned malformed JSON: "},
      {"HTTP/1.1 200 OK\r\ncontent-length: 2\r\n{}", "Device bridge returned malformed HTTP"},
      {"", "Device bridge returned malformed HTTP"},
      {http("200 OK", std::string(kBridgeAnswerLimit, ' ')), "Device bridge answer exceeds 32 MiB"},
  };
  for (const auto& [response, error] : cases) {
    OneAnswerServer server(response);
    auto answer = device_bridge_request(bridge_on(server.port()), "GET", "/managed/list", std::nullopt);
    ASSERT_FALSE(answer) << response.substr(0, 60);
    // Only the beginning is compared, since some messages go on with details after the colon.
    EXPECT_EQ(answer.error().message.rfind(error, 0), 0u) << answer.error().message;
    // A request without a body still announces a length of 0, which is also how the server above
    // knows that the request has ended.
    EXPECT_NE(server.request().find("\r\nContent-Length: 0\r\n"), std::string::npos);
  }
}

TEST(BridgeClient, ABridgeThatIsGoneCannotBeReached) {
  uint16_t port;
  {
    OneAnswerServer server(http("200 OK", "{}"));
    port = server.port();
    // This call is more than a check: the server's destructor waits for its one connection. When
    // the block ends the listener is closed, and the same port then refuses the next call.
    ASSERT_TRUE(device_bridge_request(bridge_on(port), "GET", "/managed/list", std::nullopt));
  }
  auto answer = device_bridge_request(bridge_on(port), "GET", "/managed/list", std::nullopt);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message.rfind("Cannot reach device bridge: ", 0), 0u) << answer.error().message;
}

}  // namespace
}  // namespace qm::device
