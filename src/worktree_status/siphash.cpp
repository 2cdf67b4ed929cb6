/*
 * Turns a byte string into a 64-bit hash. Four state words absorb the input in little-endian
 * blocks of eight bytes, one mixing round each, and three more rounds finish it. FieldHasher
 * doesn't hash as it goes: it collects tagged fields in one buffer that finish() hashes whole, so
 * the order of the calls is part of the result.
 */
#include "worktree_status/siphash.h"

#include <cstring>

namespace qm::worktree_status {

namespace {

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

uint64_t siphash13(std::string_view bytes) {
  const uint64_t k0 = 0, k1 = 0;
  uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k1;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t len = bytes.size();
  size_t full = len - (len % 8);
  for (size_t i = 0; i < full; i += 8) {
    uint64_t m = load_le64(data + i);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // This block is mixed in even for empty input: its top byte carries the length modulo 256, its
  // lower bytes the up to seven left over. For 11 bytes, full is 8 and b holds 11 on top and
  // data[8] to data[10] in its lowest three bytes.
  uint64_t b = static_cast<uint64_t>(len) << 56;
  for (size_t i = 0; i < len % 8; ++i) b |= static_cast<uint64_t>(data[full + i]) << (8 * i);
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void FieldHasher::text(std::string_view value) {
  uint64_t n = value.size();
  buffer_.push_back('s');
  buffer_.append(reinterpret_cast<const char*>(&n), sizeof n);
  buffer_.append(value);
}

void FieldHasher::optional_text(const std::optional<std::string>& value) {
  if (!value) {
    buffer_.push_back('n');
    return;
  }
  text(*value);
}

void FieldHasher::flag(bool value) { buffer_.push_back(value ? 'T' : 'F'); }

}  // namespace qm::worktree_status
