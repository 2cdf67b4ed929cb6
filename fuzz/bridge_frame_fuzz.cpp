// The terminal bridge's reader of server frames over arbitrary bytes: no
// crash, never reads past a bad length, output payloads within bounds.
// fuzz-sources: stream_bridges/bridge_frame.cpp
#include <cstdint>
#include <cstdlib>
#include <string>

#include "stream_bridges/bridge_frame.h"

using qm::stream_bridges::ReadExactFn;
using qm::stream_bridges::ServerFrame;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  size_t offset = 0;
  const ReadExactFn reader = [&](size_t count, std::string& out) {
    if (input.size() - offset < count) {
      offset = input.size();
      return false;
    }
    out = input.substr(offset, count);
    offset += count;
    return true;
  };
  for (;;) {
    const size_t start = offset;
    const ServerFrame frame = qm::stream_bridges::read_server_frame(reader);
    if (frame.kind == ServerFrame::Kind::output) {
      if (offset - start != frame.payload.size() + 5) abort();
      continue;
    }
    if (frame.kind == ServerFrame::Kind::protocol_error && offset - start != 4 && offset - start < 5) abort();
    break;
  }
  return 0;
}
