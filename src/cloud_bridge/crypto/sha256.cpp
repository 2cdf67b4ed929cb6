/*
 * Hashes a whole byte string with a single OpenSSL call, keeping no state between calls.
 */
#include "cloud_bridge/crypto/sha256.h"

#include <openssl/evp.h>

namespace qm::cloud_bridge {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

}  // namespace qm::cloud_bridge
