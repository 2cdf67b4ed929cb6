// `dev newtab|tab|split|vsplit|hsplit|session|resume|ls|list`: the command
// side of terminal control. The words become one `terminal.control` request
// that the daemon carries to the app owning the terminal `dev` runs in.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::terminal_control {

// The request parameters for `words` (the command word first). `moved` are
// the options that `dev` took from before the command word (`--focus`,
// `--json`, `--cwd=<dir>`); they count as options wherever the words put
// them. Gives the parameters or the error message.
std::variant<Json, std::string> terminal_control_params(const std::vector<std::string>& words,
                                                        const std::vector<std::string>& moved = {});

// What `dev` prints for the app's `result`; an error message when the result
// lacks what the command needs.
std::variant<std::string, std::string> terminal_control_output(const std::vector<std::string>& words,
                                                               const Json& params, const Json& result);

// Builds, sends and prints; gives nullopt on success or the error message.
std::optional<std::string> run_terminal_control_command(const std::vector<std::string>& words,
                                                        const std::vector<std::string>& moved = {});

}  // namespace qm::terminal_control
