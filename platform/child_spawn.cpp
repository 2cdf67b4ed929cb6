/*
 * Describes the child in a SpawnSpec, lets spawn_process start it and turns a failure into a
 * PlatformError.
 */
#include "platform/child_spawn.h"

#include <cerrno>

#include "base/process.h"

namespace qm::platform {

std::optional<PlatformError> spawn_child(const std::string& executable, const std::vector<std::string>& arguments,
                                         int stdin_fd, int stdout_fd, int stderr_fd, pid_t* pid) {
  SpawnSpec spec;
  spec.program = executable;
  spec.argv.push_back(executable);
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.env = environment_with({});
  spec.stdin_fd = stdin_fd;
  spec.stdout_fd = stdout_fd;
  spec.stderr_fd = stderr_fd;
  int error = 0;
  const auto started = spawn_process(spec, &error);
  // A failure that left no error number is reported as EIO, so the error never carries code 0;
  // `*pid` is then left untouched.
  if (!started) return PlatformError{kPosixErrorDomain, error ? error : EIO};
  *pid = *started;
  return std::nullopt;
}

}  // namespace qm::platform
