/*
 * Builds outgoing frames as single strings and parses incoming ones through a caller-supplied
 * reader. Parsing takes the length, the type byte and the payload in that order, so a whole frame
 * leaves the stream at the start of the next. A read that falls short returns the result with its
 * default kind, `end`.
 */
#include "stream_bridges/bridge_frame.h"

#include <limits>
#include <stdexcept>

namespace qm::stream_bridges {

std::optional<BridgeFrameType> bridge_frame_type_from_raw(uint8_t raw) {
  if (raw < 1 || raw > 5) return std::nullopt;
  return static_cast<BridgeFrameType>(raw);
}

std::string BridgeFrame::encode(BridgeFrameType type, std::string_view payload) {
  // The type byte adds one to the length, so a payload of 4294967295 bytes would wrap it to 0.
  if (payload.size() >= std::numeric_limits<uint32_t>::max()) {
    throw std::length_error("bridge frame payload too large");
  }
  const uint32_t length = static_cast<uint32_t>(payload.size()) + 1;
  std::string frame;
  frame.reserve(payload.size() + 5);
  // Each cast keeps the low 8 bits: a 300-byte payload has length 301 and goes out as 00 00 01 2D.
  frame.push_back(static_cast<char>(length >> 24));
  frame.push_back(static_cast<char>(length >> 16));
  frame.push_back(static_cast<char>(length >> 8));
  frame.push_back(static_cast<char>(length));
  frame.push_back(static_cast<char>(raw_value(type)));
  frame.append(payload);
  return frame;
}

int32_t exit_status_from_payload(std::string_view payload) {
  if (payload.size() < 4) return 0;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(payload[i])); };
  return static_cast<int32_t>(byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3));
}

ServerFrame read_server_frame(const ReadExactFn& read_exact) {
  ServerFrame frame;
  std::string header;
  if (!read_exact(4, header)) return frame;
  const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
  const uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // Checked before the body is read, since a zero length would make `length - 1` wrap to
  // 4294967295.
  if (length == 0 || length > kMaxReceivedFrameLength) {
    frame.kind = ServerFrame::Kind::protocol_error;
    return frame;
  }
  // The type byte and the payload are read apart so the payload lands in
  // its own string without another copy.
  std::string type_byte;
  if (!read_exact(1, type_byte)) return frame;
  std::string payload;
  if (!read_exact(length - 1, payload)) return frame;
  // An unknown byte gives nullopt, which equals neither type below and so ends as protocol_error,
  // like hello, input and resize.
  const auto type = bridge_frame_type_from_raw(static_cast<uint8_t>(type_byte[0]));
  if (type == BridgeFrameType::output) {
    frame.kind = ServerFrame::Kind::output;
    frame.payload = std::move(payload);
  } else if (type == BridgeFrameType::exit) {
    frame.kind = ServerFrame::Kind::exit;
    frame.status = exit_status_from_payload(payload);
  } else {
    frame.kind = ServerFrame::Kind::protocol_error;
  }
  return frame;
}

}  // namespace qm::stream_bridges
