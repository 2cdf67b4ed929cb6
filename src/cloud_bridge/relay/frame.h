// The frames of the relay WebSocket: every binary message is one frame of
// a type byte, a 16-byte channel id and the payload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::cloud_bridge {

using ChannelId = std::array<uint8_t, 16>;
inline constexpr ChannelId kZeroChannelId{};

enum RelayFrameType : uint8_t {
  kHostHelloFrame = 1,
  kAcceptedFrame = 2,
  kOpenFrame = 3,
  kCloseFrame = 4,
  kDataFrame = 6,
  kKeepAliveFrame = 7,
  kRelayChallengeFrame = 8,
  kProofFrame = 9,
  kEndFrame = 10,
};

inline constexpr size_t kRelayFrameHeader = 17;
// The largest data payload the relay may send for a channel.
inline constexpr size_t kMaxRelayDataPayload = 65561;
// The largest WebSocket message or frame accepted from the relay.
inline constexpr size_t kMaxRelayMessage = 2098193;

struct RelayFrame {
  uint8_t type = 0;
  ChannelId channel{};
  std::string payload;
};

std::string build_relay_frame(uint8_t type, const ChannelId& channel, std::string_view payload);

// A message of at least 17 bytes as a frame; nullopt for a shorter one.
std::optional<RelayFrame> parse_relay_frame(std::string_view message);

bool is_zero_channel(const ChannelId& channel);
// The channel id of a frame built by build_relay_frame (bytes 1 to 16).
ChannelId frame_channel(std::string_view frame);

// The id as a UUID in lower-case hyphenated form, as log lines show it.
std::string channel_id_text(const ChannelId& channel);

}  // namespace qm::cloud_bridge
