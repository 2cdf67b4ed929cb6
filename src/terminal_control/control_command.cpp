#include "terminal_control/control_command.h"

namespace qm::terminal_control {

std::optional<std::string> run_terminal_control_command(const std::vector<std::string>& args) {
  return "terminal control (`dev " + args.front() + "`) is not part of this build yet";
}

}  // namespace qm::terminal_control
