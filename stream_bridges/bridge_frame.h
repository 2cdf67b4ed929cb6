// Frames between the terminal bridge and a session server: a 4-byte
// big-endian length (type byte plus payload), the type byte, the payload.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm::stream_bridges {

enum class BridgeFrameType : uint8_t {
  hello = 1,   // bridge -> server, first frame: id length, id, window record
  input = 2,   // bridge -> server: typed bytes, 1 to 4096 per frame
  output = 3,  // server -> bridge: bytes for the terminal, may be empty
  resize = 4,  // bridge -> server: window record
  exit = 5,    // server -> bridge: signed 32-bit status (short payload: 0)
};

// 1..5 give their type; every other byte names none.
std::optional<BridgeFrameType> bridge_frame_type_from_raw(uint8_t raw);
inline uint8_t raw_value(BridgeFrameType type) { return static_cast<uint8_t>(type); }

// The largest length field the bridge accepts from a server (16 MiB).
inline constexpr uint32_t kMaxReceivedFrameLength = 16u * 1024 * 1024;

struct BridgeFrame {
  // The whole frame as one byte string. The payload length plus one must fit
  // the 32-bit length field; larger payloads throw std::length_error.
  static std::string encode(BridgeFrameType type, std::string_view payload);
};

// The status an exit payload carries: its first four bytes as a signed
// big-endian number, or 0 when it has fewer.
int32_t exit_status_from_payload(std::string_view payload);

// What the bridge made of one frame from the server.
struct ServerFrame {
  enum class Kind {
    output,          // `payload` goes to the terminal
    exit,            // the session is over with `status`
    end,             // the stream ended or failed before a whole frame
    protocol_error,  // bad length or a type the server may not send
  };
  Kind kind = Kind::end;
  std::string payload;
  int32_t status = 0;
};

// Reads exactly `count` bytes into `out`; false when the stream ends or a
// read fails first.
using ReadExactFn = std::function<bool(size_t count, std::string& out)>;

// Reads one frame by the receiving rules: after a bad length nothing more
// is read.
ServerFrame read_server_frame(const ReadExactFn& read_exact);

}  // namespace qm::stream_bridges
