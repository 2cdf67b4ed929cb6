// Coordination words of `dev` that go to the owning app: `notify`,
// `mail send`, `manager progress|post|artifact`, and the agent renames.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::dev {

// Takes the whole argument list (`notify`, `mail` or `manager` first).
std::optional<std::string> run_dev_coordination(const std::vector<std::string>& args);

// `rename <options>` and `agent rename <options>`: `options` are the words
// after `rename`.
std::optional<std::string> run_dev_rename(const std::vector<std::string>& options);

}  // namespace qm::dev
