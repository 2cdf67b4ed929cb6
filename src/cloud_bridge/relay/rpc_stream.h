// The JSON-RPC byte stream inside a relay channel: length-prefixed frames,
// cut into packets anywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud_bridge/shared/text_result.h"

namespace qm::cloud_bridge {

inline constexpr uint32_t kMaxRpcFrame = 33554432;
inline constexpr size_t kMaxRpcAssembly = kMaxRpcFrame + 4;

// Cuts the Mac's JSON-RPC stream into frames, whatever the packets' sizes.
class RpcAssembler {
 public:
  // Appends bytes; "Cloud RPC frame too large" when the buffer or a length
  // prefix passes its bound.
  TextError append(std::string_view bytes);
  // The next whole frame's payload parsed: true with `message` set; false
  // when more bytes are needed; "Invalid cloud RPC" or "Cloud RPC frame too
  // large" in `error`.
  bool next(Json& message, TextError& error);
  size_t buffered() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
};

// Follows the daemon's output through its length prefixes, without reading
// the frames, so that an answer of our own goes out only between frames.
class FrameBoundaryTracker {
 public:
  void consume(std::string_view bytes);
  bool at_boundary() const { return header_bytes_ == 0 && body_left_ == 0; }

 private:
  uint8_t header_[4]{};
  size_t header_bytes_ = 0;
  uint64_t body_left_ = 0;
};

}  // namespace qm::cloud_bridge
