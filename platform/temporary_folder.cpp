/*
 * Reads TMPDIR on every call and strips trailing slashes, but keeps a lone slash.
 */
#include "platform/temporary_folder.h"

#include <cstdlib>

namespace qm::platform {

std::string temporary_folder() {
  const char* value = std::getenv("TMPDIR");
  std::string folder = value && *value ? value : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder;
}

}  // namespace qm::platform
