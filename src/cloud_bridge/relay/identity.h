// The relay host identity of a workspace: an X25519 key pair whose private
// half is the file relay-private-key (32 raw bytes, 0600) in the workspace's
// folder. Made on first use and kept while the file exists; a damaged file
// is never repaired or replaced.
#pragma once

#include <string>

#include "base/json.h"
#include "cloud_bridge/crypto/x25519.h"
#include "cloud_bridge/registry.h"

namespace qm::cloud_bridge {

struct RelayIdentity {
  X25519Key private_key{};  // stays inside the daemon: never logged or answered
  // `public_key` (Base64, 44 characters), `host_id` and `enabled` (the
  // workspace has relay settings).
  Json identity;
};

// Loads (or, when there is no file, creates) the identity of `workspace`.
// Concurrent first loads agree on one key: the new key is linked into place
// and a loser reads the winner's file. Errors: the system's text for the
// folder, read and write, or "Invalid saved cloud relay identity" for a file
// that does not hold exactly 32 bytes (left untouched).
TextResult<RelayIdentity> load_relay_identity(const std::string& bridge_dir, const Workspace& workspace);

// SHA-256 of the public key, its first 16 bytes as lower-case hex.
std::string relay_host_id(const X25519Key& public_key);

}  // namespace qm::cloud_bridge
