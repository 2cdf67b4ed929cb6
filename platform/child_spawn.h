// The start of a child process shared by the platform's process objects.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"

namespace qm::platform {

// Starts `executable` with `arguments` and the caller's environment as a
// child that leads its own process group with default signal dispositions;
// descriptors of -1 become the null device. Sets `*pid`, or gives the POSIX
// error of the failed start.
std::optional<PlatformError> spawn_child(const std::string& executable, const std::vector<std::string>& arguments,
                                         int stdin_fd, int stdout_fd, int stderr_fd, pid_t* pid);

}  // namespace qm::platform
