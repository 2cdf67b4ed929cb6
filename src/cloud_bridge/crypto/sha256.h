// SHA-256 of a byte string.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace qm::cloud_bridge {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

}  // namespace qm::cloud_bridge
