/*
 * One X25519 agreement becomes a key for each direction of a channel, and packets are then sealed
 * with one and opened with the other. The CloudChannelKeys object is the shared state: it holds
 * both keys, the next sequence number each way and the cipher contexts made on first use. Sealing
 * and opening change it without taking a lock, so calls on the same object must not overlap. A
 * sequence number moves on only after its packet has succeeded, which keeps both ends in step and
 * gives each sealed packet its own nonce.
 */
#include "cloud_bridge/crypto/channel_keys.h"

#include <algorithm>
#include <limits>

#include "cloud_bridge/crypto/hmac.h"
#include "cloud_bridge/crypto/labels.h"
#include "cloud_bridge/crypto/sha256.h"

namespace qm::cloud_bridge {
namespace {

constexpr size_t kTagSize = 16;
constexpr uint64_t kLastSequence = std::numeric_limits<uint64_t>::max();

// Writes the low byte last and works backwards: 258 becomes 0 0 0 0 0 0 1 2, which read_sequence
// turns back into 258.
void put_sequence(uint64_t sequence, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(sequence);
    sequence >>= 8;
  }
}

uint64_t read_sequence(const uint8_t* in) {
  uint64_t sequence = 0;
  for (int i = 0; i < 8; ++i) sequence = (sequence << 8) | in[i];
  return sequence;
}

// The 12-byte nonce: four zero bytes, then the packet's sequence bytes.
std::array<uint8_t, 12> packet_nonce(const uint8_t* sequence_bytes) {
  std::array<uint8_t, 12> nonce{};
  std::copy(sequence_bytes, sequence_bytes + 8, nonce.begin() + 4);
  return nonce;
}

// Sets cipher and key but no nonce. The later per-packet init calls pass only a nonce, so OpenSSL
// keeps this key. On failure the context is not freed here; the caller's smart pointer does that.
EVP_CIPHER_CTX* keyed_context(EVP_CIPHER_CTX* ctx, const ChannelKey& key, bool encrypt) {
  if (!ctx) return nullptr;
  const EVP_CIPHER* cipher = EVP_chacha20_poly1305();
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) != 1) return nullptr;
  return ctx;
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop an ordinary fill of memory that is about to
// die.
CloudChannelKeys::~CloudChannelKeys() {
  OPENSSL_cleanse(send_key.data(), send_key.size());
  OPENSSL_cleanse(receive_key.data(), receive_key.size());
}

TextResult<CloudChannelKeys> derive_cloud_channel_keys(const X25519Key& identity, const X25519Key& ephemeral,
                                                       const ChannelNonce& client_nonce,
                                                       const ChannelNonce& host_nonce, std::string_view ticket) {
  auto shared = x25519_shared_secret(identity, ephemeral);
  if (!shared.ok()) return TextResult<CloudChannelKeys>::failure(shared.error());
  auto host_public = x25519_public_from_secret(identity);
  if (!host_public) return TextResult<CloudChannelKeys>::failure("Invalid key agreement");
  std::string salt;
  // The order of these bytes is part of the protocol: the client must build the same 64-byte salt
  // and the same info, or its keys differ and no packet opens.
  salt.append(byte_view(client_nonce)).append(byte_view(host_nonce));
  std::string info(kChannelKeyLabel);
  // After the 34-byte label come three 32-byte values, 130 bytes in all. With fixed lengths no
  // separators are needed, and hashing gives a ticket of any length the same size.
  info.append(byte_view(*host_public)).append(byte_view(ephemeral)).append(byte_view(sha256(ticket)));
  std::string okm = hkdf_sha256(salt, byte_view(shared.value()), info, 64);
  CloudChannelKeys keys;
  // Bytes 0 to 31 serve client to host and bytes 32 to 63 host to client, so the client has to
  // assign the halves the other way round.
  std::copy(okm.begin(), okm.begin() + 32, keys.receive_key.begin());
  std::copy(okm.begin() + 32, okm.end(), keys.send_key.begin());
  OPENSSL_cleanse(okm.data(), okm.size());
  OPENSSL_cleanse(shared.value().data(), shared.value().size());
  return keys;
}

TextError seal_cloud_frame(CloudChannelKeys& keys, std::string_view plaintext, std::string& out, size_t at) {
  if (plaintext.size() > kMaxCloudPlaintext) return TextError("Cloud frame too large");
  // An offset past the end is pulled back, so no gap of filler bytes appears: with 4 bytes in
  // `out` and `at` 10, the packet starts at 4.
  at = std::min(at, out.size());
  // The send key is read only here, so changing the field after the first packet has no effect on
  // this context. A context that could not be keyed is dropped, and the next call tries again.
  if (!keys.sealer_) {
    keys.sealer_.reset(EVP_CIPHER_CTX_new());
    if (!keyed_context(keys.sealer_.get(), keys.send_key, true)) {
      keys.sealer_.reset();
      return TextError("Could not seal cloud frame");
    }
  }
  const uint64_t sequence = keys.send_sequence;
  // A buffer reused at the same size is neither reallocated nor filled.
  out.resize(at + plaintext.size() + kCloudPacketOverhead);
  auto* packet = reinterpret_cast<uint8_t*>(out.data()) + at;
  // The nonce is built from the bytes just written to the packet, so the number sent and the nonce
  // used cannot differ.
  put_sequence(sequence, packet);
  const auto nonce = packet_nonce(packet);
  EVP_CIPHER_CTX* ctx = keys.sealer_.get();
  int len = 0;
  int final_len = 0;
  const bool sealed =
      EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_EncryptUpdate(ctx, packet + 8, &len, reinterpret_cast<const uint8_t*>(plaintext.data()),
                        static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx, packet + 8 + len, &final_len) == 1 &&
      static_cast<size_t>(len + final_len) == plaintext.size() &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, packet + 8 + plaintext.size()) == 1;
  // The last number is refused even when sealing worked, since adding 1 would wrap to 0 and repeat
  // nonces under the same key. Cutting `out` back removes the packet, and the sequence stays as it
  // was.
  if (!sealed || sequence == kLastSequence) {
    out.resize(at);
    return TextError(sealed ? "Cloud sequence exhausted" : "Could not seal cloud frame");
  }
  keys.send_sequence = sequence + 1;
  return std::nullopt;
}

TextResult<std::string> seal_cloud_frame(CloudChannelKeys& keys, std::string_view plaintext) {
  std::string packet;
  if (TextError failed = seal_cloud_frame(keys, plaintext, packet, 0)) {
    return TextResult<std::string>::failure(std::move(*failed));
  }
  return packet;
}

TextError open_cloud_frame(CloudChannelKeys& keys, std::string_view packet, std::string& plaintext) {
  auto refuse = [&plaintext](const char* text) {
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    plaintext.clear();
    return TextError(text);
  };
  // An empty plaintext makes the shortest packet, 24 bytes; the longest is 1048600.
  if (packet.size() < kCloudPacketOverhead || packet.size() > kMaxCloudPacket) {
    return refuse("Invalid cloud frame length");
  }
  const auto* in = reinterpret_cast<const uint8_t*>(packet.data());
  // Only the exact next number passes, so a gap is refused as well as a repeat. This comes before
  // any cipher work.
  if (read_sequence(in) != keys.receive_sequence) return refuse("Replayed or out-of-order cloud frame");
  if (!keys.opener_) {
    keys.opener_.reset(EVP_CIPHER_CTX_new());
    if (!keyed_context(keys.opener_.get(), keys.receive_key, false)) {
      keys.opener_.reset();
      return refuse("Cloud frame authentication failed");
    }
  }
  // A 100-byte packet holds 76 bytes of ciphertext from offset 8 and its tag from offset 84.
  const size_t length = packet.size() - kCloudPacketOverhead;
  const auto nonce = packet_nonce(in);
  std::array<uint8_t, kTagSize> tag{};
  std::copy(in + 8 + length, in + 8 + length + kTagSize, tag.begin());
  plaintext.resize(length);
  auto* out = reinterpret_cast<uint8_t*>(plaintext.data());
  EVP_CIPHER_CTX* ctx = keys.opener_.get();
  int len = 0;
  int final_len = 0;
  // OpenSSL compares the tag in constant time in the final step.
  const bool opened = EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                      EVP_DecryptUpdate(ctx, out, &len, in + 8, static_cast<int>(length)) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()) == 1 &&
                      EVP_DecryptFinal_ex(ctx, out + len, &final_len) == 1;
  // Decryption has already written bytes to `plaintext` before the tag is checked, so refusing
  // must wipe them. The receive sequence is untouched, and the genuine packet with that number can
  // still be opened.
  if (!opened) return refuse("Cloud frame authentication failed");
  if (keys.receive_sequence == kLastSequence) return refuse("Cloud sequence exhausted");
  keys.receive_sequence += 1;
  return std::nullopt;
}

TextResult<std::string> open_cloud_frame(CloudChannelKeys& keys, std::string_view packet) {
  std::string plaintext;
  if (TextError failed = open_cloud_frame(keys, packet, plaintext)) {
    return TextResult<std::string>::failure(std::move(*failed));
  }
  return plaintext;
}

}  // namespace qm::cloud_bridge
