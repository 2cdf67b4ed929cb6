/*
 * Builds the two JSON payloads of the host's handshake; the proof checks and decodes the challenge
 * before it derives a key, and returns the first failure as text.
 */
#include "cloud_bridge/relay/handshake.h"

#include "base/encoding.h"
#include "cloud_bridge/crypto/hmac.h"
#include "cloud_bridge/crypto/labels.h"

namespace qm::cloud_bridge {

std::string build_host_hello_payload(const Json& identity, const Json& ticket_generation) {
  Json hello = Json::object();
  // A member missing from the identity is sent as null, not reported here.
  hello["hostPublicKey"] = identity.value("public_key", Json());
  hello["relayHostID"] = identity.value("host_id", Json());
  hello["relayVersion"] = 1;
  hello["ticketGeneration"] = ticket_generation;
  return dump_json(hello);
}

TextResult<std::string> build_host_proof_payload(const X25519Key& private_key, const std::string& host_id,
                                                 const Json& challenge) {
  using Proof = TextResult<std::string>;
  const Json* relay_key = json_member(challenge, "relayPublicKey");
  if (!relay_key || !relay_key->is_string()) return Proof::failure("Missing relay key");
  const Json* nonce_text = json_member(challenge, "nonce");
  if (!nonce_text || !nonce_text->is_string()) return Proof::failure("Missing relay nonce");
  auto relay_public = decode_x25519_public_key(relay_key->get_ref<const std::string&>());
  if (!relay_public.ok()) return Proof::failure(relay_public.error());
  // The nonce goes through the public-key decoder, so it must have a key's encoding and length.
  auto nonce = decode_x25519_public_key(nonce_text->get_ref<const std::string&>());
  if (!nonce.ok()) return Proof::failure(nonce.error());
  auto shared = x25519_shared_secret(private_key, relay_public.value());
  if (!shared.ok()) return Proof::failure(shared.error());

  const std::string key = hkdf_sha256(byte_view(nonce.value()), byte_view(shared.value()), kRelayHostProofLabel, 32);
  // The MAC covers the host id text directly followed by the decoded nonce bytes, not their Base64
  // text; another order or form gives a different tag.
  const Sha256Digest tag = hmac_sha256(key, host_id + std::string(byte_view(nonce.value())));
  return dump_json(Json{{"mac", encode_base64(byte_view(tag))}});
}

}  // namespace qm::cloud_bridge
