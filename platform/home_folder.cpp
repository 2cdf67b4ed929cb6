/*
 * Reads HOME afresh on each call and returns a copy of it.
 */
#include "platform/home_folder.h"

#include <cstdlib>

namespace qm::platform {

std::optional<std::string> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return std::string(home);
}

}  // namespace qm::platform
