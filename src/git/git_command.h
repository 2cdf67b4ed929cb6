// Running git against one repository folder, and the small git rules that
// several request handlers and background workers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qm {

struct GitOutcome {
  bool ok = false;
  int exit_code = -1;
  std::string output;  // stdout, decoded as UTF-8 with replacement
  std::string error;   // the git failure text: stderr exactly as printed
};

// A git command line: the git executable, "-C" and the repository folder,
// then whatever the caller appends. The child gets the daemon's environment
// with PATH widened (and any variables set through `env`), no shell.
struct GitCommand {
  std::string executable;
  std::vector<std::string> args;  // everything after the executable
  std::vector<std::pair<std::string, std::string>> env_overrides;

  GitCommand& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  GitCommand& append(const std::vector<std::string>& values) {
    args.insert(args.end(), values.begin(), values.end());
    return *this;
  }
  GitCommand& env(std::string name, std::string value);
};

GitCommand new_git_command(const std::string& repo);

// The cached git executable: looked up once per process on the widened PATH,
// else the plain name "git".
const std::string& git_executable();

// How a prepared command is run. Streams that are not captured go to
// /dev/null; standard input is always /dev/null.
struct GitRunOptions {
  bool capture_stdout = true;
  bool capture_stderr = true;
  // Stop reading (and kill git) once more than this many bytes of standard
  // output have arrived.
  std::optional<size_t> stdout_limit;
  // Standard error is read to its end; only this many bytes are kept.
  size_t stderr_keep = SIZE_MAX;
};

struct GitRun {
  bool started = false;
  std::string start_error;  // the system error's text when git could not start
  bool stdout_pipe_failed = false;
  bool stderr_pipe_failed = false;
  bool exited = false;      // a normal exit (not by a signal)
  int exit_code = -1;
  int term_signal = 0;
  bool stdout_over_limit = false;
  int read_error = 0;  // errno of a failed read of standard output
  std::string stdout_bytes;
  std::string stderr_bytes;

  bool accepted(std::initializer_list<int> codes) const;
};

GitRun run_git_command(const GitCommand& command, const GitRunOptions& options = {});

// git -C <repo> args..., with PATH = extend_login_path(); no deadline.
GitOutcome run_git(const std::string& repo, const std::vector<std::string>& args);
GitOutcome run_git_allowing_codes(const std::string& repo, const std::vector<std::string>& args,
                                  std::initializer_list<int> accepted_codes);
// A prepared command run like run_git_allowing_codes.
GitOutcome run_git_command_allowing_codes(const GitCommand& command, std::initializer_list<int> accepted_codes);
// A fetch: like run_git, with git's credential prompt turned off so a remote
// that asks for a password fails instead of waiting for a terminal.
GitOutcome run_git_fetch(const std::string& repo, const std::vector<std::string>& args);

// Request values that git would read as options when placed on their own.
inline bool looks_like_git_option(std::string_view value) { return !value.empty() && value.front() == '-'; }
// An argument holding a NUL byte would reach git cut short at it (a path
// "a\0b" would name "a"); such a command is not run.
inline bool holds_nul_argument(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return true;
  }
  return false;
}

std::string trim_git_text(std::string_view text);

bool check_branch_exists(const std::string& repo, const std::string& branch);
bool check_ref_format(const std::string& repo, const std::string& branch);
bool is_git_object_id(std::string_view text);
bool is_printable_name(std::string_view text);
std::string format_branch_config_key(std::string_view branch, std::string_view key);
std::string format_pull_request_ref(uint64_t number);

inline constexpr const char* kBaseCommitConfigKey = "quillmoret-base-commit";
inline constexpr const char* kBaseNameConfigKey = "quillmoret-base-name";
inline constexpr const char* kWorktreeBaseRefPrefix = "refs/quillmoret/worktree-base/";

using RefExistsTest = std::function<bool(const std::string& full_ref)>;

std::vector<std::string> parse_ref_name(std::string_view name);
bool any_ref_candidate_exists(const RefExistsTest& exists, std::string_view name);
std::vector<std::string> qualify_remote_ref(std::string_view name, bool prefer_remote);
std::optional<std::string> detect_base_branch(const std::optional<std::string>& preferred,
                                              const std::optional<std::string>& second_preferred,
                                              const std::optional<std::string>& fallback,
                                              const RefExistsTest& exists);

struct WorktreeBaseRef {
  std::string reference;
  std::string commit;
};
struct WorktreeBaseFetch {
  std::optional<WorktreeBaseRef> value;
  std::string error;  // the git failure when `value` is empty
};
WorktreeBaseFetch fetch_worktree_base_ref(const std::string& repo, const std::string& remote,
                                          const std::string& branch);

// nullopt on success, else the error text.
std::optional<std::string> rev_parse_commit(const std::string& repo, const std::string& ref,
                                            const std::string& expected, const std::string& description);
std::optional<std::string> record_comparison_base(const std::string& repo, const std::string& branch,
                                                  const std::string& base_name);

// git takes .git/config's lock to write a new branch's upstream or the
// comparison base, and refuses (rather than waits) when another writer holds
// it: whoever adds a worktree or records a base in `repo` holds this first.
std::mutex& repository_config_lock(const std::string& repo);

// GitStatusEntry {path, status, oldPath}. The text form splits "old -> new";
// the other takes the two names as git's NUL-separated output gives them.
Json encode_git_status_entry(char letter, std::string_view path_text);
Json make_git_status_entry(char letter, std::string_view path, const std::optional<std::string>& old_path);

// GitWorktreeEntry records of `git worktree list --porcelain`.
std::vector<Json> parse_worktree_list(std::string_view porcelain);

}  // namespace qm
