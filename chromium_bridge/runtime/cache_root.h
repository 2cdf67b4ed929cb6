// Validation of the cache root the host names, before anything else sees
// it: every component is walked with no-follow opens, missing ones are
// created 0700, and the root must end as a private directory of this user.
#pragma once

#include <optional>
#include <string>

namespace qm::chromium_bridge {

// The canonical path of the validated root, or nullopt with the sentence
// for the host in `failure`.
std::optional<std::string> PrepareSecureCacheRoot(const char* cache_root, std::string* failure);

}  // namespace qm::chromium_bridge
