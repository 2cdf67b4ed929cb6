/*
 * Creates a folder path from its outermost parent inward, one mkdir per prefix.
 */
#include "runtime_launcher/directories.h"

#include <sys/stat.h>

#include <cerrno>

namespace qm::runtime_launcher {

int make_directories(const std::string& path, mode_t mode) {
  if (path.empty()) return ENOENT;
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    // "/a//b/" tries "/a" and "/a//b"; prefixes ending in '/' are skipped.
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
    if (at == std::string::npos) break;
  }
  return 0;
}

}  // namespace qm::runtime_launcher
