/*
 * Builds the environment for child programs and runs a single helper to its end.
 * run_helper_process copies the command into a capture request, then judges the result in a fixed
 * order: how the run itself failed, how much was printed, and last the exit status. Each failure
 * becomes one error text with no output, so a caller has only ok() to test.
 */
#include "computer_host/backend/helper_process.h"

#include <sys/wait.h>

#include <chrono>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"

extern char** environ;

namespace qm::computer {

namespace {

constexpr size_t kStdoutLimit = 32 * 1024 * 1024;  // more than this is refused
constexpr size_t kFailureDetailBytes = 8192;

}  // namespace

// Inherited entries named in either list are dropped first and `set` is appended last, so each set
// name appears once: with {"DISPLAY", ":100"} an inherited DISPLAY=:0 disappears and DISPLAY=:100
// is added. A name in both lists ends up set.
std::vector<std::string> helper_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                            const std::vector<std::string>& remove) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool dropped = false;
    for (const auto& r : remove) dropped = dropped || name == r;
    for (const auto& [n, v] : set) dropped = dropped || name == n;
    if (!dropped) env.emplace_back(entry);
  }
  for (const auto& [n, v] : set) env.push_back(n + "=" + v);
  return env;
}

std::vector<std::string> desktop_program_environment(const std::string& display,
                                                     const std::optional<std::string>& xauthority) {
  std::vector<std::pair<std::string, std::string>> set = {{"DISPLAY", display}};
  if (xauthority) set.emplace_back("XAUTHORITY", *xauthority);
  return helper_environment(set, {"DBUS_SESSION_BUS_ADDRESS"});
}

HelperOutcome run_helper_process(const HelperCommand& command, std::string_view input, uint64_t timeout_seconds) {
  CaptureSpec capture;
  capture.spawn.program = command.program;
  capture.spawn.argv.push_back(command.program);
  capture.spawn.argv.insert(capture.spawn.argv.end(), command.args.begin(), command.args.end());
  capture.spawn.env = command.env;
  capture.spawn.working_dir = command.working_dir;
  capture.input = std::string(input);
  capture.out = {true, kHelperStdoutCap, CaptureSpec::Overflow::kStopReading};
  capture.err = {true, kHelperStderrCap, CaptureSpec::Overflow::kStopReading};
  capture.timeout = std::chrono::seconds(timeout_seconds);

  CaptureResult run = run_captured(capture);
  using Failure = CaptureResult::Failure;
  switch (run.failure) {
    case Failure::kNone:
    case Failure::kRead:  // what was read before a stream broke is kept
      break;
    case Failure::kPipe:
    case Failure::kStart:
      return {{}, "Could not start desktop dependency: " + os_error_text(run.error)};
    case Failure::kWait:
      return {{}, os_error_text(run.error)};
    case Failure::kTimeout:
      return {{}, "Desktop dependency timed out; the action's completion is unknown. Observe before retrying."};
  }
  // Exactly 33554432 bytes still pass; one more is refused, even if the helper succeeded.
  if (run.stdout_bytes.size() > kStdoutLimit) return {{}, "Desktop response exceeds 32 MiB"};
  const int status = run.wait_status;
  // A helper ended by a signal has no exit code, so WIFEXITED must be tested before WEXITSTATUS
  // means anything.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // Standard error is preferred as the explanation. Standard output stands in only when that is
    // empty, and its cut at 8192 bytes may split a character, which to_valid_utf8 repairs.
    const std::string detail =
        run.stderr_bytes.empty() ? run.stdout_bytes.substr(0, kFailureDetailBytes) : run.stderr_bytes;
    return {{}, "Desktop dependency failed: " + to_valid_utf8(detail)};
  }
  return {std::move(run.stdout_bytes), std::nullopt};
}

}  // namespace qm::computer
