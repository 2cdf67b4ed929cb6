// PATH for helper programs, the login shell's PATH and executable lookup.
#pragma once

#include <optional>
#include <string>

namespace qm {

// The daemon's PATH plus the usual per-user and system bin folders, without
// duplicates.
std::string extend_login_path();

}  // namespace qm
