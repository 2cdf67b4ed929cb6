#pragma once

#include <memory>

namespace qm::terminal {

class TerminalRegistry;

// Creates the empty TerminalRegistry held by ServerState.
std::shared_ptr<TerminalRegistry> new_terminal_registry();

}  // namespace qm::terminal
