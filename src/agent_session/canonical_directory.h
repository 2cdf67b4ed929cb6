// Folders named by requests, resolved the one way every agent method uses.
#pragma once

#include <optional>
#include <string>

namespace qm::agent_session {

// The canonical path (links resolved) of a directory; nothing with "{name}
// could not be resolved: {error}" or "{name} is not a directory" in `error`.
std::optional<std::string> canonical_directory(const std::string& path, const std::string& name, std::string* error);

}  // namespace qm::agent_session
