// The end-to-end keys of one relay channel and its sealed packets: an
// 8-byte big-endian sequence number, the ChaCha20-Poly1305 ciphertext and
// the 16-byte tag. The nonce is four zero bytes and the sequence; there is
// no associated data. Packets are accepted strictly in order.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cloud_bridge/crypto/x25519.h"
#include "cloud_bridge/shared/text_result.h"

namespace qm::cloud_bridge {

using ChannelKey = std::array<uint8_t, 32>;
using ChannelNonce = std::array<uint8_t, 32>;

inline constexpr size_t kMaxCloudPlaintext = 1048576;
inline constexpr size_t kCloudPacketOverhead = 8 + 16;
inline constexpr size_t kMaxCloudPacket = kMaxCloudPlaintext + kCloudPacketOverhead;

class CloudChannelKeys {
 public:
  CloudChannelKeys() = default;
  // Sequences other than 0 only for tests that drive a channel to its end.
  CloudChannelKeys(const ChannelKey& send, const ChannelKey& receive, uint64_t send_seq = 0, uint64_t receive_seq = 0)
      : send_key(send), receive_key(receive), send_sequence(send_seq), receive_sequence(receive_seq) {}
  CloudChannelKeys(const CloudChannelKeys& other)
      : send_key(other.send_key),
        receive_key(other.receive_key),
        send_sequence(other.send_sequence),
        receive_sequence(other.receive_sequence) {}
  CloudChannelKeys& operator=(const CloudChannelKeys& other) {
    if (this != &other) {
      *this = CloudChannelKeys(other);
    }
    return *this;
  }
  CloudChannelKeys(CloudChannelKeys&&) noexcept = default;
  CloudChannelKeys& operator=(CloudChannelKeys&&) noexcept = default;
  ~CloudChannelKeys();

  ChannelKey send_key{};     // host to client
  ChannelKey receive_key{};  // client to host
  uint64_t send_sequence = 0;
  uint64_t receive_sequence = 0;

 private:
  friend TextError seal_cloud_frame(CloudChannelKeys& keys, std::string_view plaintext, std::string& out, size_t at);
  friend TextError open_cloud_frame(CloudChannelKeys& keys, std::string_view packet, std::string& plaintext);
  struct ContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  // Keyed once and reused for every packet; the key fields are read when a
  // context is first needed.
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> sealer_;
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> opener_;
};

// HKDF-SHA-256 of the X25519 secret of `identity` and the client's
// ephemeral key; salt = client nonce then host nonce; info = the channel
// label, the host's public key, the ephemeral key and SHA-256(ticket).
// Fails with "Invalid key agreement".
TextResult<CloudChannelKeys> derive_cloud_channel_keys(const X25519Key& identity, const X25519Key& ephemeral,
                                                       const ChannelNonce& client_nonce,
                                                       const ChannelNonce& host_nonce, std::string_view ticket);

// The packet of `plaintext` under the send key; advances the send sequence.
// "Cloud frame too large", "Could not seal cloud frame", "Cloud sequence
// exhausted".
TextResult<std::string> seal_cloud_frame(CloudChannelKeys& keys, std::string_view plaintext);

// The same packet written into `out` from offset `at` (at most its size):
// `out` ends with the packet and keeps its first `at` bytes, so a caller can
// put a header first and reuse one buffer without new allocations. On
// failure `out` is cut back to `at` bytes. `plaintext` must not point into
// `out`.
TextError seal_cloud_frame(CloudChannelKeys& keys, std::string_view plaintext, std::string& out, size_t at);

// The plaintext of the next packet under the receive key; advances the
// receive sequence. "Invalid cloud frame length", "Replayed or out-of-order
// cloud frame", "Cloud frame authentication failed", "Cloud sequence
// exhausted".
TextResult<std::string> open_cloud_frame(CloudChannelKeys& keys, std::string_view packet);

// The same into `plaintext`, whose storage is reused; it is wiped and
// emptied on failure. `packet` must not point into `plaintext`.
TextError open_cloud_frame(CloudChannelKeys& keys, std::string_view packet, std::string& plaintext);

}  // namespace qm::cloud_bridge
