// The RFB client's reader of server messages (handshake, then frames) over
// arbitrary bytes: no crash, no read past a message, the framebuffer always
// matches the size, and a connection that failed mid-message stays failed.
// The first input byte chooses whether a password is given.
// fuzz-sources: src/computer_host/rfb/vnc_connection.cpp src/computer_host/rfb/png.cpp
// fuzz-libs: -lcrypto -lpng -lz
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "computer_host/rfb/vnc_connection.h"

using namespace qm::computer;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  // The client's own messages stay unread in the peer; keep them from blocking it.
  int big = 1 << 20;
  ::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(pair[1], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  size_t done = 1;
  while (done < size) {
    ssize_t n = ::write(pair[1], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(pair[1], SHUT_WR);
  const std::string password = (data[0] & 1) ? "password" : "";
  auto conn = handshake_vnc(qm::ScopedFd(pair[0]), 5900, password);
  if (auto* c = std::get_if<std::unique_ptr<VncConnection>>(&conn)) {
    VncConnection& v = **c;
    for (int i = 0; i < 64; ++i) {
      auto error = read_vnc_framebuffer(v);
      if (error) {
        if (*error == "VNC did not return a frame") continue;
        if (!v.broken) abort();
        if (!read_vnc_framebuffer(v) || *read_vnc_framebuffer(v) != kVncLostMessage) abort();
        break;
      }
      if (v.framebuffer.size() != static_cast<size_t>(v.width) * v.height * 4) abort();
    }
  }
  ::close(pair[1]);
  return 0;
}
