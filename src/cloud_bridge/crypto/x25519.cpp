/*
 * Wraps OpenSSL's X25519 for raw 32-byte keys: deriving a public key, decoding one from text and
 * agreeing on a secret. Each call builds its own OpenSSL objects, which smart pointers free on
 * every return path. Failures come back as values and nothing is thrown here on purpose.
 */
#include "cloud_bridge/crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"

namespace qm::cloud_bridge {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using ContextPtr = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

// Standard Base64 with padding: a length that is a multiple of 4 and at
// most two "=", only at the end.
bool padded_base64_shape(std::string_view text) {
  // "QUI=" passes with one trailing "=". "QQ=A" has a valid length but is refused, because a
  // letter follows the first "=".
  if (text.size() % 4 != 0) return false;
  const size_t first_pad = text.find('=');
  if (first_pad == std::string_view::npos) return true;
  return text.size() - first_pad <= 2 && text.find_first_not_of('=', first_pad) == std::string_view::npos;
}

}  // namespace

std::optional<X25519Key> x25519_public_from_secret(const X25519Key& secret) {
  KeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  if (!key) return std::nullopt;
  X25519Key out{};
  // OpenSSL reads `len` as the room available and writes back the size used, hence the second
  // check.
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != out.size()) return std::nullopt;
  return out;
}

TextResult<X25519Key> decode_x25519_public_key(std::string_view text) {
  using Decoded = TextResult<X25519Key>;
  // Stays empty when either the shape or the decoding fails, so both give the same error. A
  // 32-byte key takes 44 characters, the last being "=".
  std::optional<std::string> bytes;
  if (padded_base64_shape(text)) bytes = decode_base64(text);
  if (!bytes) return Decoded::failure("Invalid public key");
  X25519Key out{};
  if (bytes->size() != out.size()) return Decoded::failure("Invalid key length");
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

TextResult<X25519Key> x25519_shared_secret(const X25519Key& secret, const X25519Key& peer_public) {
  using Shared = TextResult<X25519Key>;
  constexpr const char kRefused[] = "Invalid key agreement";
  KeyPtr own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size()));
  KeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!own || !peer) return Shared::failure(kRefused);
  ContextPtr ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  X25519Key out{};
  size_t len = out.size();
  // OpenSSL itself refuses a derivation that comes out all zero.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    return Shared::failure(kRefused);
  }
  // Every byte is folded in without an early exit, so the time taken does not depend on where the
  // first nonzero byte lies.
  uint8_t any = 0;
  for (uint8_t b : out) any |= b;
  if (any == 0) return Shared::failure(kRefused);
  return out;
}

}  // namespace qm::cloud_bridge
