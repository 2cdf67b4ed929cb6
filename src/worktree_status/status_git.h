// The one way the worktree status service runs git: no optional locks,
// optionally at lowered priority, optionally fed on standard input, and
// without a deadline (the service's own schedule bounds it).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::worktree_status {

struct StatusGitOptions {
  std::vector<int> allowed_exit_codes;  // besides 0
  bool lower_priority = false;
};

struct StatusGitResult {
  bool ok = false;
  std::string output;  // stdout bytes, untouched, when ok
  std::string error;   // trimmed stderr (or the start/wait error) when not ok
};

StatusGitResult run_status_git(const std::string& repository, const std::vector<std::string>& args,
                               const std::optional<std::string>& input, const StatusGitOptions& options);
inline StatusGitResult run_status_git(const std::string& repository, const std::vector<std::string>& args,
                                      const StatusGitOptions& options = {}) {
  return run_status_git(repository, args, std::nullopt, options);
}

// git with -C <repository> and the extended login PATH, output discarded;
// the exit status, or -1 when git could not be started.
int run_git_status_only(const std::string& repository, const std::vector<std::string>& args);

}  // namespace qm::worktree_status
