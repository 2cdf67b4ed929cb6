// The process's argument vector, as the platform keeps it for the program
// (here read from /proc/self/cmdline once).
#pragma once

#include <string>
#include <vector>

namespace qm::platform {

const std::vector<std::string>& process_arguments();
// The same as argc and a NUL-terminated argv that live as long as the
// process.
int process_argc();
char** process_argv();

}  // namespace qm::platform
