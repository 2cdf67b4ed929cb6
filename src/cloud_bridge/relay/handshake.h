// The host's side of the relay handshake: the hello it sends and the proof
// that it holds the workspace's relay identity.
#pragma once

#include <string>

#include "base/json.h"
#include "cloud_bridge/crypto/x25519.h"
#include "cloud_bridge/shared/text_result.h"

namespace qm::cloud_bridge {

// The hello's JSON: hostPublicKey and relayHostID from the identity object,
// relayVersion 1 and the ticket's generation copied unchanged.
std::string build_host_hello_payload(const Json& identity, const Json& ticket_generation);

// The proof's JSON for a relay challenge (`relayPublicKey`, `nonce`): an
// HMAC-SHA-256 of the host id and the nonce under a key derived from the
// X25519 secret shared with the relay, salted with the nonce.
TextResult<std::string> build_host_proof_payload(const X25519Key& private_key, const std::string& host_id,
                                                 const Json& challenge);

}  // namespace qm::cloud_bridge
