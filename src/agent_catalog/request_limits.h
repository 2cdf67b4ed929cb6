// Bounds shared by the agent requests before anything reaches a child
// program or a file.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/text.h"

namespace qm::agent_catalog {

inline constexpr size_t kMaxRequestPathBytes = 16384;  // cwd, shell, executables
inline constexpr size_t kMaxRequestEntries = 256;      // environment entries, keys, candidates

// No shell, or one of at most 16384 bytes without a control character.
inline bool is_acceptable_shell(const std::optional<std::string>& shell) {
  return !shell || (shell->size() <= kMaxRequestPathBytes && !contains_control_char(*shell));
}

}  // namespace qm::agent_catalog
