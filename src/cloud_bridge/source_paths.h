// Which workspace-relative paths a guest may read and a snapshot may hold:
// secrets and repository internals stay out.
#pragma once

#include <string_view>

namespace qm::cloud_bridge {

// True for a name, already brought to canonical form, that is never read or
// captured: "", ".", "..", ".git", ".ssh", ".aws", ".gnupg", ".env",
// ".quillmoret", and names starting with ".env." or ".quillmoret-prompt-".
// The comparison is exact and case-sensitive.
bool is_protected_path_component(std::string_view name);

// True when the relative path (names joined by "/") may be read. Refuses an
// empty path, an absolute one, one holding NUL, an empty name, and any
// protected name: ASCII names are compared lower-cased; a name with any
// non-ASCII character is compared after NFKC, full case folding and NFC, so
// look-alike spellings (a full-width dot, upper case) are refused too.
bool is_allowed_source_path(std::string_view path);

}  // namespace qm::cloud_bridge
