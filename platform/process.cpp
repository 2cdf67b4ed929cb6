/*
 * Starts one child and follows it through `pid_` and `reaped_`, which together decide what each
 * method may do. Nothing is locked, so calls on one object must not overlap.
 */
#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "platform/child_spawn.h"

namespace qm::platform {

Process::~Process() {
  if (pid_ > 0 && !reaped_) reap_child_in_background(pid_);
}

std::optional<PlatformError> Process::launch() {
  // The pid is kept after the child ends, so an object launches successfully once at most.
  if (pid_ > 0) return PlatformError{kPosixErrorDomain, EALREADY};
  const int out = null_output_ ? -1 : STDOUT_FILENO;
  const int err = null_output_ ? -1 : STDERR_FILENO;
  return spawn_child(executable_, arguments_, -1, out, err, &pid_);
}

void Process::record(int wait_status) {
  reaped_ = true;
  if (WIFSIGNALED(wait_status)) {
    reason_ = TerminationReason::uncaughtSignal;
    status_ = WTERMSIG(wait_status);
  } else {
    reason_ = TerminationReason::exit;
    status_ = WEXITSTATUS(wait_status);
  }
}

bool Process::is_running() {
  if (pid_ <= 0 || reaped_) return false;
  int wait_status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &wait_status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) {
    record(wait_status);
    return false;
  }
  // Zero means still running. A failed wait also returns false, but leaves the recorded status and
  // reason unchanged.
  return result == 0;
}

void Process::terminate() {
  // Once a child is reaped the system may reuse its pid, so a later signal could hit another
  // process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

void Process::kill() {
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

void Process::wait_until_exit() {
  if (pid_ <= 0 || reaped_) return;
  int wait_status = 0;
  pid_t result;
  do {
    result = ::waitpid(pid_, &wait_status, 0);
  } while (result < 0 && errno == EINTR);
  if (result == pid_) record(wait_status);
}

}  // namespace qm::platform
