// A raw HTTP client for the browser viewer endpoint: requests written byte
// for byte, answers read to the end of the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace qm::test {

struct ViewerHttpReply {
  bool answered = false;  // false: closed (or reset) without a byte
  int status = 0;
  std::string head;  // the status line and headers, CR LF separated
  Json body;         // the parsed body (null when it is not JSON)
  std::string raw_body;
};

// A connected TCP socket to 127.0.0.1:`port`, or -1.
int connect_loopback(uint16_t port);

// Sends `request` (as much as the server takes), ends the sending side and
// reads the answer within `limit`.
ViewerHttpReply viewer_http_exchange(uint16_t port, const std::string& request,
                                     std::chrono::milliseconds limit = std::chrono::seconds(30));
// Reads an answer on a socket the caller wrote to.
ViewerHttpReply read_viewer_http_reply(int fd, std::chrono::milliseconds limit);

// "POST /command HTTP/1.1" with a Bearer `token` (none when empty), the
// extra header lines, and `body` with its Content-Length.
std::string viewer_command_request(const std::string& token, const std::string& body,
                                   const std::string& extra_headers = "");
std::string viewer_command_request(const std::string& token, const Json& command);

}  // namespace qm::test
