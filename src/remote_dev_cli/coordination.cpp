#include "remote_dev_cli/coordination.h"

namespace qm::dev {

std::optional<std::string> run_dev_coordination(const std::vector<std::string>& args) {
  return "`dev " + args.front() + "` is not part of this build yet";
}

std::optional<std::string> run_dev_rename(const std::vector<std::string>&) {
  return "`dev rename` is not part of this build yet";
}

}  // namespace qm::dev
