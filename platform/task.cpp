/*
 * Launches a child and leaves its end to a detached watcher thread, which reaps it, stores the
 * result, journals it and then calls the handler. The mutex guards the result and keeps signals
 * and reaping apart.
 */
#include "platform/task.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/process.h"
#include "platform/child_spawn.h"
#include "platform/double_control.h"

namespace qm::platform {

Task* Task::create(std::string executable, std::vector<std::string> arguments) {
  return new Task(std::move(executable), std::move(arguments));
}

std::optional<PlatformError> Task::launch() {
  if (pid_ > 0) return PlatformError{kPosixErrorDomain, EALREADY};
  const int in = null_streams_ ? -1 : STDIN_FILENO;
  const int out = null_streams_ ? -1 : STDOUT_FILENO;
  const int err = null_streams_ ? -1 : STDERR_FILENO;
  if (auto error = spawn_child(executable_, arguments_, in, out, err, &pid_)) return error;
  journal_call("NSTask.launch", {{"executable", executable_}, {"arguments", arguments_}, {"pid", pid_}});
  // The thread's copy keeps the task alive until the watcher is done, even if the caller lets go.
  Ref<Task> held(this);
  try {
    std::thread([held] { held->watch(); }).detach();
  } catch (const std::system_error&) {
    // Without a watcher the child is reaped in the background all the same.
    std::lock_guard lock(mutex_);
    // With no watcher the task counts as ended at once with status 1, and the handler is not
    // called.
    reaped_ = true;
    status_ = 1;
    reap_child_in_background(pid_);
  }
  return std::nullopt;
}

void Task::watch() {
  // Wait for the end without reaping, so a signal sent meanwhile still
  // reaches this child; then reap under the lock that send_signal takes.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    int wait_status = 0;
    pid_t result;
    do {
      // The child has already ended, so this does not keep the lock for long.
      result = waitpid(pid_, &wait_status, 0);
    } while (result < 0 && errno == EINTR);
    reaped_ = true;
    if (result == pid_ && WIFSIGNALED(wait_status)) {
      reason_ = TerminationReason::kUncaughtSignal;
      status_ = WTERMSIG(wait_status);
    } else {
      reason_ = TerminationReason::kExit;
      // If the wait fails the exit code is unknown, and 1 stands in for it.
      status_ = result == pid_ ? WEXITSTATUS(wait_status) : 1;
    }
  }
  journal_call("NSTask.terminated",
               {{"pid", pid_},
                {"reason", reason_ == TerminationReason::kExit ? "exit" : "uncaught-signal"},
                {"status", status_}});
  // Runs on the watcher thread after the lock is released, so the handler can query the task.
  if (handler_) handler_(this);
}

bool Task::is_running() const {
  std::lock_guard lock(mutex_);
  return pid_ > 0 && !reaped_;
}

bool Task::send_signal(int signal) {
  std::lock_guard lock(mutex_);
  // Checked under the lock that covers reaping, so the pid still belongs to this child when the
  // signal is sent.
  if (pid_ <= 0 || reaped_) return false;
  return ::kill(pid_, signal) == 0;
}

int Task::termination_status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

Task::TerminationReason Task::termination_reason() const {
  std::lock_guard lock(mutex_);
  return reason_;
}

}  // namespace qm::platform
