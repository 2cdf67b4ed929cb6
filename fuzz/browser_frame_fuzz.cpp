// Feeds arbitrary bytes through the browser host's frame reader, as a client
// on its socket could, and writes back what it read.
// fuzz-sources: src/browser_host/frames.cpp
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "browser_host/frames.h"
#include "wire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // Inputs are small: the socket buffer holds them without a writer thread.
  qm::write_all(fds[1], bytes);
  ::shutdown(fds[1], SHUT_WR);
  int sink[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sink) != 0) sink[0] = sink[1] = -1;
  for (int i = 0; i < 64; ++i) {
    auto frame = qm::browser::read_browser_frame(fds[0]);
    auto* value = std::get_if<qm::Json>(&frame);
    if (!value) break;
    if (sink[1] >= 0) (void)qm::browser::write_browser_frame(sink[1], *value);
  }
  for (int fd : {fds[0], fds[1], sink[0], sink[1]}) {
    if (fd >= 0) ::close(fd);
  }
  return 0;
}
