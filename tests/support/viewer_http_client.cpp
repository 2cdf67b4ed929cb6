/*
 * Speaks HTTP/1.1 by hand over loopback TCP. An exchange connects, sends the request bytes, ends
 * its sending side, then collects the answer until the stream ends or the time limit passes, and
 * splits it at the first blank line. Nothing interprets Content-Length in the answer, so a server
 * that keeps the connection open makes the read last the full limit.
 */
#include "support/viewer_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace qm::test {

int connect_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

ViewerHttpReply read_viewer_http_reply(int fd, std::chrono::milliseconds limit) {
  ViewerHttpReply reply;
  std::string bytes;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // One deadline covers the whole answer. A remainder under 1 ms truncates to 0 and stops here,
    // so poll never gets a negative timeout, which would wait forever.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<size_t>(n));
  }
  const size_t end = bytes.find("\r\n\r\n");
  // Without a complete head the reply keeps its defaults, even if some bytes arrived.
  if (bytes.empty() || end == std::string::npos) return reply;
  reply.answered = true;
  reply.head = bytes.substr(0, end);
  reply.raw_body = bytes.substr(end + 4);
  // In "HTTP/1.1 200 OK" the code starts at offset 9, giving 200; a head of 12 characters or fewer
  // leaves status 0.
  if (reply.head.size() > 12) reply.status = std::atoi(reply.head.substr(9, 3).c_str());
  reply.body = parse_json_strict(reply.raw_body).value_or(Json(nullptr));
  return reply;
}

ViewerHttpReply viewer_http_exchange(uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  int fd = connect_loopback(port);
  if (fd < 0) return {};
  size_t done = 0;
  while (done < request.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server stopped reading: its answer may still be there
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  ViewerHttpReply reply = read_viewer_http_reply(fd, limit);
  ::close(fd);
  return reply;
}

std::string viewer_command_request(const std::string& token, const std::string& body,
                                   const std::string& extra_headers) {
  std::string request = "POST /command HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  // Inserted as is, so each extra header line must bring its own CR LF.
  request += extra_headers;
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return request + body;
}

std::string viewer_command_request(const std::string& token, const Json& command) {
  return viewer_command_request(token, dump_json(command));
}

}  // namespace qm::test
