// `dev artifact …` (also `dev artifacts …`): artifacts of the owning app.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::artifact_cli {

// Takes the whole argument list (`artifact` first).
std::optional<std::string> run_dev_artifact(const std::vector<std::string>& args);

}  // namespace qm::artifact_cli
