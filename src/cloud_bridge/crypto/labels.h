// Fixed texts of the relay protocol that the relay and the Macs use too.
#pragma once

#include <string_view>

namespace qm::cloud_bridge {

// HKDF info of the key that proves the host holds its relay identity.
inline constexpr std::string_view kRelayHostProofLabel = "quillmoret cloud relay host proof";
static_assert(kRelayHostProofLabel.size() == 33);

// HKDF info prefix of a channel's key derivation.
inline constexpr std::string_view kChannelKeyLabel = "quillmoret cloud-bridge-v2 channel";
static_assert(kChannelKeyLabel.size() == 34);

}  // namespace qm::cloud_bridge
