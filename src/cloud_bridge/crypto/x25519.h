// The key agreement curve of relay identities and channels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace qm::cloud_bridge {

using X25519Key = std::array<uint8_t, 32>;

// The public key of a 32-byte private key; nullopt only when the crypto
// library refuses the key.
std::optional<X25519Key> x25519_public_from_secret(const X25519Key& secret);

}  // namespace qm::cloud_bridge
