// The key agreement curve of relay identities and channels.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "cloud_bridge/shared/text_result.h"

namespace qm::cloud_bridge {

using X25519Key = std::array<uint8_t, 32>;

// The public key of a 32-byte private key; nullopt only when the crypto
// library refuses the key.
std::optional<X25519Key> x25519_public_from_secret(const X25519Key& secret);

// 32 bytes given as standard Base64 with its padding: "Invalid public key"
// when the text does not decode, "Invalid key length" when it decodes to
// another length. Serves for peer keys and for 32-byte nonces alike.
TextResult<X25519Key> decode_x25519_public_key(std::string_view text);

// The X25519 shared secret of our private key and a peer's public key. A
// low-order peer key gives all zeros, refused as "Invalid key agreement".
TextResult<X25519Key> x25519_shared_secret(const X25519Key& secret, const X25519Key& peer_public);

}  // namespace qm::cloud_bridge
