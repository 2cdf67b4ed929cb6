// A child process as NSTask runs one: an executable and its arguments with
// the caller's environment, optionally every standard stream on the null
// device, and a handler called once the child has ended. The child leads its
// own process group and starts with default signal dispositions.
//
// A watcher thread reaps the child as soon as it ends, so no zombie is left
// whoever holds the task; signals are sent only while the child is known
// unreaped, so they never reach a process that reused its id. Launches and
// ends are journaled ("NSTask.launch" {executable, arguments, pid},
// "NSTask.terminated" {pid, reason, status}).
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/counted_object.h"
#include "platform/platform_error.h"

namespace qm::platform {

class Task final : public CountedObject {
 public:
  enum class TerminationReason { kExit, kUncaughtSignal };
  using TerminationHandler = std::function<void(Task*)>;

  // One reference for the caller.
  static Task* create(std::string executable, std::vector<std::string> arguments);

  // Standard input, output and error on the null device (otherwise the
  // caller's own). Before launch only.
  void set_null_device_streams() { null_streams_ = true; }
  // Called on the watcher thread once the child has ended and been reaped.
  // Before launch only.
  void set_termination_handler(TerminationHandler handler) { handler_ = std::move(handler); }

  // Starts the child; the POSIX error when it cannot start.
  std::optional<PlatformError> launch();
  pid_t process_identifier() const { return pid_; }
  // True from launch until the child has been reaped.
  bool is_running() const;
  // Sends `signal` to the child while it is unreaped; false otherwise.
  bool send_signal(int signal);
  // Valid once is_running() is false: the exit status, or the signal number.
  int termination_status() const;
  TerminationReason termination_reason() const;

 private:
  Task(std::string executable, std::vector<std::string> arguments)
      : executable_(std::move(executable)), arguments_(std::move(arguments)) {}
  ~Task() override = default;
  void watch();

  std::string executable_;
  std::vector<std::string> arguments_;
  bool null_streams_ = false;
  TerminationHandler handler_;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  bool reaped_ = false;
  int status_ = 0;
  TerminationReason reason_ = TerminationReason::kExit;
};

}  // namespace qm::platform
