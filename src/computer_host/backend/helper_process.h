// The runner of every short-lived helper program of the computer host
// (xauth, xsetroot, ffmpeg, the provisioning script, downloads): input bytes
// on stdin, captured output with caps and a deadline, through the one
// capture loop of base/process (which wakes as soon as the child ends).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::computer {

struct HelperCommand {
  std::string program;            // a path
  std::vector<std::string> args;  // after argv[0]
  std::vector<std::string> env;   // the complete environment, "NAME=value"
  std::string working_dir;        // empty: the host's own
};

struct HelperOutcome {
  std::string output;  // standard output on success
  std::optional<std::string> error;
  bool ok() const { return !error; }
};

// The environment of this process with `set` applied and `remove` taken out.
std::vector<std::string> helper_environment(const std::vector<std::pair<std::string, std::string>>& set,
                                            const std::vector<std::string>& remove = {});
// The environment of a program started on a desktop's X display: DISPLAY,
// XAUTHORITY when the display has an authority file, and no session bus of
// the host (a program must not reach the person's own desktop session).
std::vector<std::string> desktop_program_environment(const std::string& display,
                                                     const std::optional<std::string>& xauthority);

HelperOutcome run_helper_process(const HelperCommand& command, std::string_view input, uint64_t timeout_seconds);

}  // namespace qm::computer
