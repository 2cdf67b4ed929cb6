// PATH for helper programs, the login shell's PATH and executable lookup.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The daemon's PATH plus the usual per-user and system bin folders, without
// duplicates.
std::string extend_login_path();

// A regular file (links followed) with at least one execute bit.
bool is_executable_file(const std::string& path);
// The first executable file called `name` on `path_value`; a name holding "/"
// is tested as it is.
std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value);
// Looks `name` up the way a shell would on `path_value`; names holding "/"
// are taken relative to `working_dir` (or the server's folder). With
// `canonical`, the result has every link resolved.
std::optional<std::string> resolve_executable(std::string_view name, const std::optional<std::string>& working_dir,
                                              std::string_view path_value, bool canonical);

struct ShellCandidate {
  std::string shell;
  std::string source;
  bool primary = false;
};

struct PathCandidate {
  std::string path;
  std::string source;
  bool authoritative = false;
};

struct ResolvedExecutable {
  std::string name;
  std::string path;
  std::string path_env;  // the PATH under which it was found, for the program started from it
  std::string source;
  bool authoritative = false;
};

std::vector<ShellCandidate> shell_candidates(const std::optional<std::string>& configured_shell);

// Runs `shell -l -i -c ...` and reads back the PATH it reports; nullopt when the
// shell fails, hangs past `timeout` (then it is killed) or reports none.
std::optional<std::string> capture_login_shell_path(const std::string& shell_path,
                                                    const std::optional<std::string>& working_dir,
                                                    std::chrono::milliseconds timeout);

std::vector<PathCandidate> collect_path_candidates(const std::optional<std::string>& configured_shell,
                                                   const std::optional<std::string>& working_dir);

std::optional<ResolvedExecutable> resolve_login_shell_path(std::string_view name,
                                                           const std::optional<std::string>& working_dir,
                                                           const std::optional<std::string>& configured_shell,
                                                           const std::optional<std::string>& request_path);
std::optional<std::string> resolve_login_shell_executable(std::string_view name,
                                                          const std::optional<std::string>& working_dir,
                                                          const std::optional<std::string>& configured_shell,
                                                          const std::optional<std::string>& request_path);

// "<home>/.quillmoret/bin/quillmoret" when it is an executable file.
std::optional<std::string> locate_managed_agent_program(const std::string& home);
std::optional<ResolvedExecutable> prepend_managed_bin_to_path(const std::optional<std::string>& working_dir,
                                                              const std::optional<std::string>& configured_shell,
                                                              const std::optional<std::string>& request_path,
                                                              const std::optional<std::string>& home);

// Sets PATH in the environment of a program about to be started.
void set_path_env(std::map<std::string, std::string>& env, const std::string& path_value);

// Login-shell capture limits. Under tests, QUILLMORET_TEST_OTHER_SHELL_TIMEOUT_MS
// (see test_duration_setting) stands in for the second.
inline constexpr std::chrono::milliseconds kPrimaryShellTimeout{3000};
inline constexpr std::chrono::milliseconds kOtherShellTimeout{500};

}  // namespace qm
