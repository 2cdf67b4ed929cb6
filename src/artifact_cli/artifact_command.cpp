#include "artifact_cli/artifact_command.h"

namespace qm::artifact_cli {

std::optional<std::string> run_dev_artifact(const std::vector<std::string>& args) {
  return "`dev " + args.front() + "` is not part of this build yet";
}

}  // namespace qm::artifact_cli
