/*
 * Turns a path into its link-free absolute form and accepts it only if that form is a directory.
 */
#include "agent_session/canonical_directory.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/log.h"

namespace qm::agent_session {

std::optional<std::string> canonical_directory(const std::string& path, const std::string& name, std::string* error) {
  auto fail = [&](std::string text) -> std::optional<std::string> {
    if (error) *error = std::move(text);
    return std::nullopt;
  };
  // c_str() ends at the first NUL, so "/srv", NUL, "x" would otherwise resolve as "/srv", a folder
  // the request did not name.
  if (path.find('\0') != std::string::npos) return fail(name + " could not be resolved: " + os_error_text(EINVAL));
  char buffer[PATH_MAX];
  if (!::realpath(path.c_str(), buffer)) return fail(name + " could not be resolved: " + os_error_text(errno));
  struct stat st{};
  if (::stat(buffer, &st) != 0 || !S_ISDIR(st.st_mode)) return fail(name + " is not a directory");
  return std::string(buffer);
}

}  // namespace qm::agent_session
