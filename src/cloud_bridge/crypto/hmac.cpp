/*
 * Keyed hashing and key derivation through OpenSSL's fetched algorithm objects, created and
 * released within each call so that no state is shared. Any failure throws instead of returning,
 * so a caller never goes on with a zero-filled digest or key.
 */
#include "cloud_bridge/crypto/hmac.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <stdexcept>

namespace qm::cloud_bridge {

Sha256Digest hmac_sha256(std::string_view key, std::string_view message) {
  Sha256Digest out{};
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
  // A writable array, because the parameter constructor takes a non-const `char*`. The parameters
  // keep the pointer, so the array must outlive the init call.
  char digest_name[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                         OSSL_PARAM_construct_end()};
  size_t len = 0;
  const bool ok = ctx && EVP_MAC_init(ctx, reinterpret_cast<const unsigned char*>(key.data()), key.size(), params) == 1 &&
                  EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
                  EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  // Both free functions accept null, so one cleanup path serves success and every failure, and it
  // runs before the throw.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  if (!ok) throw std::runtime_error("HMAC-SHA-256 is unavailable");
  return out;
}

std::string hkdf_sha256(std::string_view salt, std::string_view input_key, std::string_view info, size_t length) {
  std::string out(length, '\0');
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  char digest_name[] = "SHA256";
  // The cast only satisfies the parameter type; the derivation reads these bytes. They are not
  // copied here, so the views must stay valid until EVP_KDF_derive returns.
  auto octets = [](std::string_view bytes) { return const_cast<char*>(bytes.data()); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(input_key), input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = ctx && EVP_KDF_derive(ctx, reinterpret_cast<unsigned char*>(out.data()), out.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // Also reached when `length` exceeds 8160 bytes (255 * 32), which HKDF with SHA-256 cannot
  // produce.
  if (!ok) throw std::runtime_error("HKDF-SHA-256 is unavailable");
  return out;
}

}  // namespace qm::cloud_bridge
