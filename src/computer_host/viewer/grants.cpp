/*
 * Issues and expires the grants that let a viewer reach one computer, kept in a map from token to
 * grant in the host state. Issuing takes the grants lock, prunes old entries, checks the limit and
 * only then stores a new grant.
 */
#include "computer_host/viewer/grants.h"

#include "base/encoding.h"

namespace qm::computer {

std::string random_hex_token() {
  unsigned char bytes[32];
  secure_random_bytes(bytes, sizeof bytes);
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) out += format_hex_byte(b);
  return out;
}

void prune_viewer_grants(ComputerHostState& state, Instant now) {
  for (auto it = state.viewer_grants.begin(); it != state.viewer_grants.end();) {
    // Whole seconds are compared, so a grant aged 119.9 seconds stays and one aged 120 goes.
    if (whole_seconds_between(it->second.issued_at, now) >= kViewerGrantSeconds) {
      // erase invalidates the current iterator and returns the next, so only the other branch
      // advances.
      it = state.viewer_grants.erase(it);
    } else {
      ++it;
    }
  }
}

std::variant<Json, std::string> issue_computer_viewer_token(ComputerHostState& state, const std::string& computer_id,
                                                            const std::string& worktree_path) {
  const Instant now = state.now();
  std::lock_guard<std::mutex> guard(state.viewer_grants_lock);
  // Pruning before the count keeps expired grants from using up places under the limit.
  prune_viewer_grants(state, now);
  if (state.viewer_grants.size() >= kMaxViewerGrants) return std::string("Viewer limit reached");
  const std::string token = random_hex_token();
  // The "viewer:" prefix makes computer_status_json report this actor as "human", and the UUID
  // tells one grant's actor from another's.
  state.viewer_grants[token] = ComputerViewerGrant{computer_id, worktree_path, "viewer:" + new_uuid_v4(), now, {}};
  Json grant = Json::object();
  grant["port"] = state.viewer_port;
  grant["token"] = token;
  grant["computer_id"] = computer_id;
  grant["expires_in_seconds"] = kViewerGrantSeconds;
  return grant;
}

}  // namespace qm::computer
