/*
 * Buffers a stream of length-prefixed JSON frames and cuts parsed messages out of it, and
 * separately counts through another such stream to tell whether it stands between two frames. One
 * appended packet can complete several frames, so next has to be called until it gives false.
 */
#include "cloud_bridge/relay/rpc_stream.h"

#include <algorithm>

namespace qm::cloud_bridge {

TextError RpcAssembler::append(std::string_view bytes) {
  // Read bytes are dropped only once they fill at least half the buffer, which keeps the cost of
  // moving the rest low.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  // Exactly one largest frame with its prefix, 33554436 bytes, still fits; refused bytes are not
  // stored.
  if (buffered() + bytes.size() >= kMaxRpcAssembly + 1) return std::string("Cloud RPC frame too large");
  buffer_.append(bytes);
  return std::nullopt;
}

bool RpcAssembler::next(Json& message, TextError& error) {
  if (buffered() < 4) return false;
  const auto* at = reinterpret_cast<const uint8_t*>(buffer_.data() + start_);
  // Big-endian: the bytes 0, 0, 1, 2 give 258.
  const uint32_t length = (uint32_t{at[0]} << 24) | (uint32_t{at[1]} << 16) | (uint32_t{at[2]} << 8) | at[3];
  if (length > kMaxRpcFrame) {
    error = "Cloud RPC frame too large";
    return false;
  }
  if (buffered() < 4 + size_t{length}) return false;
  auto parsed = parse_json_strict(std::string_view(buffer_).substr(start_ + 4, length));
  if (!parsed) {
    error = "Invalid cloud RPC";
    return false;
  }
  start_ += 4 + size_t{length};
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  message = std::move(*parsed);
  return true;
}

void FrameBoundaryTracker::consume(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    if (body_left_ > 0) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(body_left_, bytes.size() - i));
      body_left_ -= take;
      i += take;
      continue;
    }
    header_[header_bytes_++] = static_cast<uint8_t>(bytes[i++]);
    if (header_bytes_ == 4) {
      // A length of zero leaves no body to skip, so the stream is at a boundary again at once.
      body_left_ = (uint64_t{header_[0]} << 24) | (uint64_t{header_[1]} << 16) | (uint64_t{header_[2]} << 8) | header_[3];
      header_bytes_ = 0;
    }
  }
}

}  // namespace qm::cloud_bridge
