// Bearer grants of the live viewer: a random token per grant, at most 64
// young grants, each alive while it is used.
#pragma once

#include <string>
#include <variant>

#include "base/json.h"
#include "computer_host/computer.h"

namespace qm::computer {

inline constexpr uint64_t kViewerGrantSeconds = 120;
inline constexpr size_t kMaxViewerGrants = 64;

// 32 random bytes as 64 lower-case hex digits.
std::string random_hex_token();

// {"port", "token", "computer_id", "expires_in_seconds"} or "Viewer limit reached".
std::variant<Json, std::string> issue_computer_viewer_token(ComputerHostState& state, const std::string& computer_id,
                                                            const std::string& worktree_path);

// Removes grants unused for 120 whole seconds or more; the caller holds the grants lock.
void prune_viewer_grants(ComputerHostState& state, Instant now);

}  // namespace qm::computer
