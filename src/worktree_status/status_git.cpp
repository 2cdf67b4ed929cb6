#include "worktree_status/status_git.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "git/git_command.h"
#include "base/json.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/process.h"

namespace qm::worktree_status {

namespace {

// Never destroyed: detached workers may still start git while the process
// runs its exit handlers.
const std::string& login_path() {
  static const std::string& path = *new std::string(extend_login_path());
  return path;
}

// git on the login PATH; with optional locks off, reading status never
// writes the index behind the user's back. Descriptors default to /dev/null.
SpawnSpec status_git_spec(const std::string& repository, const std::vector<std::string>& args,
                          bool optional_locks_off, bool lower) {
  SpawnSpec spec;
  spec.program = git_executable();
  spec.argv = {spec.program, "-C", repository};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> overrides{{"PATH", login_path()}};
  if (optional_locks_off) overrides.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  spec.env = environment_with(overrides);
  spec.search_path = login_path();
  spec.lower_priority = lower;
  return spec;
}

int wait_child(pid_t pid, int* status, std::string* error) {
  while (true) {
    if (::waitpid(pid, status, 0) >= 0) return 0;
    if (errno == EINTR) continue;
    *error = system_error_text(errno);
    return -1;
  }
}

}  // namespace

StatusGitResult run_status_git(const std::string& repository, const std::vector<std::string>& args,
                               const std::optional<std::string>& input, const StatusGitOptions& options) {
  StatusGitResult result;
  if (repository.find('\0') != std::string::npos || holds_nul_argument(args)) {
    result.error = system_error_text(EINVAL);
    return result;
  }
  CaptureSpec capture;
  capture.spawn = status_git_spec(repository, args, true, options.lower_priority);
  capture.input = input;
  capture.out.keep = SIZE_MAX;
  capture.err.keep = SIZE_MAX;
  CaptureResult run = run_captured(capture);
  if (!run.ok() && run.failure != CaptureResult::Failure::kRead) {
    result.error = system_error_text(run.error);
    return result;
  }
  const int status = run.wait_status;
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0 || std::find(options.allowed_exit_codes.begin(), options.allowed_exit_codes.end(), code) !=
                         options.allowed_exit_codes.end()) {
      result.ok = true;
      result.output = std::move(run.stdout_bytes);
      return result;
    }
  }
  result.error = trim_git_text(to_valid_utf8(run.stderr_bytes));
  return result;
}

int run_git_status_only(const std::string& repository, const std::vector<std::string>& args) {
  int spawn_errno = 0;
  std::optional<pid_t> child = spawn_process(status_git_spec(repository, args, false, false), &spawn_errno);
  if (!child) return -1;
  int status = 0;
  std::string error;
  if (wait_child(*child, &status, &error) != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qm::worktree_status
