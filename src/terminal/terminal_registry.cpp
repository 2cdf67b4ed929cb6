#include "terminal/terminal_registry.h"

namespace qm::terminal {

class TerminalRegistry {};

std::shared_ptr<TerminalRegistry> new_terminal_registry() { return std::make_shared<TerminalRegistry>(); }

}  // namespace qm::terminal
