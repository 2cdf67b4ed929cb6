// `dev newtab|tab|split|vsplit|hsplit|session|resume|ls`: terminal control of
// the app that owns the calling terminal.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::terminal_control {

// Takes the whole argument list (the command word first); gives nullopt on
// success or the error message.
std::optional<std::string> run_terminal_control_command(const std::vector<std::string>& args);

}  // namespace qm::terminal_control
