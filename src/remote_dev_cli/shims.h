// The managed `dev` and `da2` commands: a copy of the running program in
// ~/.quillmoret/bin, the links that point at it, and the hand-off to the copy
// of the daemon's own version before a native command runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::dev {

// "1.2.3" (white space around it allowed, "+" before a piece allowed) to its
// numbers; nullopt when any piece is not an unsigned 64-bit decimal. Lists
// compare as versions with the standard operators ("1.2.0" > "1.2").
std::optional<std::vector<uint64_t>> parse_dotted_version(std::string_view text);

// "/proc/self/exe" when it exists, else the executable's resolved path.
// Failure: "failed to resolve daemon executable: {}".
std::optional<std::string> resolve_daemon_executable(std::string* error);

// Copies `program` to `managed_path` through `.dev-<pid>.new` beside it
// (created exclusive, unfollowed, 0700) and a rename. Gives the error message.
std::optional<std::string> install_managed_cli(const std::string& program, const std::string& managed_path);

// Removes an old symbolic link at `link` and makes a new one to `target`;
// anything else at `link` is left and refused.
std::optional<std::string> replace_user_cli_link(const std::string& link, const std::string& target);
// The same through `.<name>.<pid>.link` and a rename, so `link` never vanishes.
std::optional<std::string> replace_cli_link_atomically(const std::string& link, const std::string& target);

// Daemon start-up: copy and links; failures are logged, never returned.
void install_host_dev_cli();
// Body of the `proxy` mode's background thread: moves the links forward
// when they are missing or point at an older or unreadable version.
void refresh_host_dev_cli();

// Before a native command: replaces the process with the managed copy of the
// daemon's version when that differs from ours. Returns nullopt to carry on,
// or the error of a failed exec.
std::optional<std::string> exec_matching_daemon_cli(const std::vector<std::string>& args);

// True when an entry of `dir` is a program copy of another version
// ("dev-" and a digit, not our own name).
bool has_other_managed_cli_version(const std::string& dir);

// "dev-0.9.61": the managed copy of this program.
std::string managed_cli_file_name();

}  // namespace qm::dev
