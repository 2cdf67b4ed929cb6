#include "cloud_bridge/crypto/x25519.h"

#include <openssl/evp.h>

namespace qm::cloud_bridge {

std::optional<X25519Key> x25519_public_from_secret(const X25519Key& secret) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret.data(), secret.size());
  if (!key) return std::nullopt;
  X25519Key out{};
  size_t len = out.size();
  const bool ok = EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_free(key);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace qm::cloud_bridge
