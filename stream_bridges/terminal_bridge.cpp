/*
 * Builds the window record and the hello payload that carries it after the session id, and reads
 * fixed-size pieces from a descriptor.
 */
#include "stream_bridges/terminal_bridge.h"

#include <errno.h>
#include <unistd.h>

namespace qm::stream_bridges {

void appendWinsize(const platform::WindowSize& size, std::string& out) {
  for (unsigned short v : {size.columns, size.rows, size.width_pixels, size.height_pixels}) {
    // High byte first: 80 columns become 00 50.
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }
}

std::optional<std::string> buildHelloPayload(std::string_view session_id, const platform::WindowSize& size) {
  if (session_id.size() > 255) return std::nullopt;
  std::string payload;
  payload.reserve(1 + session_id.size() + 8);
  payload.push_back(static_cast<char>(session_id.size()));
  payload.append(session_id);
  appendWinsize(size, payload);
  return payload;
}

std::optional<std::string> readExact(int fd, size_t count) {
  std::string out(count, '\0');
  size_t filled = 0;
  while (filled < count) {
    // A read may return fewer bytes than asked, so each pass continues after those already filled.
    const ssize_t n = ::read(fd, out.data() + filled, count - filled);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // End of stream (n == 0) also lands here, and a partly filled buffer is dropped.
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace qm::stream_bridges
