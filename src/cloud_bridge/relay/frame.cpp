/*
 * Packs and unpacks relay frames by fixed byte offsets, so builder and parser must agree: type at
 * 0, channel at 1 to 16, payload from 17.
 */
#include "cloud_bridge/relay/frame.h"

#include <cstring>

namespace qm::cloud_bridge {

std::string build_relay_frame(uint8_t type, const ChannelId& channel, std::string_view payload) {
  std::string out;
  out.reserve(kRelayFrameHeader + payload.size());
  out += static_cast<char>(type);
  out.append(reinterpret_cast<const char*>(channel.data()), channel.size());
  out += payload;
  return out;
}

std::optional<RelayFrame> parse_relay_frame(std::string_view message) {
  if (message.size() < kRelayFrameHeader) return std::nullopt;
  RelayFrame frame;
  // The type is not checked against RelayFrameType, so callers must cope with unknown values.
  frame.type = static_cast<uint8_t>(message[0]);
  std::memcpy(frame.channel.data(), message.data() + 1, frame.channel.size());
  frame.payload.assign(message.substr(kRelayFrameHeader));
  return frame;
}

bool is_zero_channel(const ChannelId& channel) { return channel == kZeroChannelId; }

ChannelId frame_channel(std::string_view frame) {
  ChannelId id{};
  // A frame under 17 bytes yields the zero channel.
  if (frame.size() >= kRelayFrameHeader) std::memcpy(id.data(), frame.data() + 1, id.size());
  return id;
}

std::string channel_id_text(const ChannelId& channel) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < channel.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters with the
    // hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[channel[i] >> 4];
    out += hex[channel[i] & 15];
  }
  return out;
}

}  // namespace qm::cloud_bridge
