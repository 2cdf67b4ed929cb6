// A child process as the Mac programs start one: an executable, its
// arguments, the caller's environment; launched, watched, asked to stop and
// reaped by this object alone.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/platform_error.h"

namespace qm::platform {

class Process {
 public:
  enum class TerminationReason { exit, uncaughtSignal };

  Process(std::string executable, std::vector<std::string> arguments)
      : executable_(std::move(executable)), arguments_(std::move(arguments)) {}
  // A child still running is handed to a background reaper, not killed.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Standard output and standard error go to the null device (by default
  // they are the caller's). Standard input is always the null device.
  void set_null_output() { null_output_ = true; }

  // Starts the child; the POSIX error when it cannot start.
  std::optional<PlatformError> launch();
  pid_t process_identifier() const { return pid_; }
  // True until the child has ended; the call that sees the end reaps it.
  bool is_running();
  // Sends SIGTERM, or SIGKILL with `kill`, while the child is unreaped.
  void terminate();
  void kill();
  // Blocks until the child has ended and reaps it.
  void wait_until_exit();

  // Valid once is_running() is false: the exit code, or the signal number.
  int termination_status() const { return status_; }
  TerminationReason termination_reason() const { return reason_; }

 private:
  void record(int wait_status);

  std::string executable_;
  std::vector<std::string> arguments_;
  bool null_output_ = false;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  TerminationReason reason_ = TerminationReason::exit;
};

}  // namespace qm::platform
