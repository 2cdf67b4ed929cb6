// Removing a folder and everything in it without ever following a symbolic
// link: a link inside (or the path itself, when it is one) is removed as a
// link, whatever it points to, and each folder is opened relative to its
// parent with no-follow, so a folder swapped for a link meanwhile is not
// walked into.
#pragma once

#include <string>

namespace qm::platform {

// 0, or the errno of the first failure (removal goes on past it).
int remove_tree(const std::string& path);

}  // namespace qm::platform
