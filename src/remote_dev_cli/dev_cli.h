// The `dev`/`da2` command line: decides per command line between the system
// script and a native command, and runs the native ones.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::dev {

// The arguments after the program name. Gives nullopt on success or the
// message that the entry prints as "dev: {}" with status 1. The system script,
// `dev slack` and the version hand-off replace the process and never return
// on success.
std::optional<std::string> run_dev_cli(const std::vector<std::string>& args);

// True when the command line goes to the system script rather than a native
// command (decided on the words as given).
bool routes_to_system_script(const std::vector<std::string>& args);

// Texts printed by the native side.
std::string native_usage_text();
std::string computer_reference_text();

}  // namespace qm::dev
