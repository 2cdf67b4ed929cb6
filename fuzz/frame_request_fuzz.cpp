// Feeds arbitrary bytes through the frame reader, the request parser and the
// hello reader, as a client on the socket could.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "wire/frame.h"
#include "wire/handshake.h"
#include "wire/rpc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Inputs are small: the socket buffer holds them without a writer thread.
  qm::write_all(fds[1], bytes);
  ::shutdown(fds[1], SHUT_WR);
  for (int i = 0; i < 64; ++i) {
    auto frame = qm::read_frame(fds[0]);
    auto* payload = std::get_if<std::string>(&frame);
    if (!payload) break;
    std::string error;
    if (auto req = qm::parse_rpc_request(*payload, &error)) {
      auto resp = qm::make_error_response_with_data(req->id.value_or(0), -32601, "Method not found", req->method);
      (void)qm::write_rpc_response(resp);
    }
    (void)qm::parse_transport_hello(*payload, &error);
  }
  ::close(fds[0]);
  ::close(fds[1]);
  // The raw bytes as one payload too (no framing).
  std::string error;
  (void)qm::parse_rpc_request(bytes, &error);
  (void)qm::parse_transport_hello(bytes, &error);
  return 0;
}
