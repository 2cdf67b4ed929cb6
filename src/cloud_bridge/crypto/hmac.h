// HMAC-SHA-256 and HKDF-SHA-256 (RFC 5869) over byte strings.
#pragma once

#include <string>
#include <string_view>

#include "cloud_bridge/crypto/sha256.h"

namespace qm::cloud_bridge {

Sha256Digest hmac_sha256(std::string_view key, std::string_view message);

// Extract with `salt`, expand with `info` to `length` bytes (at most
// 255 * 32).
std::string hkdf_sha256(std::string_view salt, std::string_view input_key, std::string_view info, size_t length);

// A fixed-size byte array seen as a byte string.
template <class Array>
std::string_view byte_view(const Array& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace qm::cloud_bridge
