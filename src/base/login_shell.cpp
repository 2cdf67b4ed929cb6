/*
 * Works out the PATH that a user's login shell sets up and looks executables up on it.
 * shell_candidates orders the shells to ask, resolve_user_shell turns each into a program path,
 * and capture_login_shell_path runs it and reads back the PATH it prints. resolve_login_shell_path
 * stops at the first PATH that holds the wanted program, while collect_path_candidates gathers the
 * distinct ones. Both skip shells already tried and end with extend_login_path, which starts no
 * process. Nothing is cached here, so a lookup may start shells again and block until they finish
 * or time out.
 */
#include "base/login_shell.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/text.h"

extern char** environ;

namespace qm {

namespace {

// Counted after trimming; a name of exactly 4096 bytes still passes, and a longer one is refused
// before the file system is touched.
constexpr size_t kMaxExecutableNameBytes = 4096;
// Used for a bare shell name only when the daemon has no PATH at all; a PATH that is set but empty
// is searched as it is and finds nothing.
constexpr const char* kShellSearchFallbackPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
// printf in a plain sh keeps the profile's own aliases and functions out of it.
constexpr const char* kPrintPathCommand = "/bin/sh -c 'printf \"PATH=%s\\n\" \"$PATH\"'";

bool is_blank(std::string_view s) { return trim_ascii(s).empty(); }

// The first occurrence keeps its place, so the order of calls decides search priority. Empty
// entries are dropped because a PATH lookup would read them as the current folder.
void add_unique(std::vector<std::string>& list, std::string_view entry) {
  if (entry.empty()) return;
  for (const auto& existing : list) {
    if (existing == entry) return;
  }
  list.emplace_back(entry);
}

// The colon is written only once the output holds text, so an empty first entry would vanish;
// lists built with add_unique have no empty entries.
std::string join_with_colons(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& entry : list) {
    if (!out.empty()) out += ':';
    out += entry;
  }
  return out;
}

// Gives nullopt when the working folder has been removed or its path does not fit in PATH_MAX
// bytes.
std::optional<std::string> current_dir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// What the terminal subsystem does to pick a shell: a path must be an
// executable file, a bare name is looked up on the daemon's PATH.
std::optional<std::string> resolve_user_shell(std::string_view requested) {
  std::string_view name = trim_ascii(requested);
  // A blank request means the default shell, which is returned without being tested: a bad SHELL
  // shows up only when the spawn fails. A named request must pass the executable check below.
  if (name.empty()) {
    if (auto shell = env_nonempty("SHELL"); shell && !is_blank(*shell)) return *shell;
    return std::string("/bin/sh");
  }
  const char* own = std::getenv("PATH");
  return find_in_path(name, own ? own : kShellSearchFallbackPath);
}

std::vector<std::string> own_environment_with_dumb_term() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // The equals sign is part of the prefix, so TERMINFO and similar variables are kept. Dropping
    // the old entry leaves the child with a single TERM, the one appended after the loop.
    if (entry.rfind("TERM=", 0) == 0) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=dumb");
  return env;
}

// A profile may print text of its own before the PATH line, so other lines are skipped and the
// first PATH= line with a value wins: "hello\nPATH=/a:/b\n" gives "/a:/b".
std::optional<std::string> path_line_of(const std::string& bytes) {
  std::string text = to_valid_utf8(bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline still counts as a line.
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.rfind("PATH=", 0) == 0) {
      std::string_view value = trim_ascii(line.substr(5));
      if (!value.empty()) return std::string(value);
    }
    start = end + 1;
  }
  return std::nullopt;
}

// With a configured shell and no test setting, four distinct shells that all hang cost about 3000
// + 3 * 500 = 4500 ms before the fallback is reached.
std::chrono::milliseconds timeout_for(const ShellCandidate& candidate) {
  if (candidate.primary) return kPrimaryShellTimeout;
  return test_duration_setting("QUILLMORET_TEST_OTHER_SHELL_TIMEOUT_MS").value_or(kOtherShellTimeout);
}

bool contains(const std::vector<std::string>& list, const std::string& value) {
  for (const auto& v : list) {
    if (v == value) return true;
  }
  return false;
}

}  // namespace

// Earlier entries win a lookup, so the daemon's own folders come first, then the per-user ones,
// then the system ones. With PATH=/usr/bin and HOME=/h the result starts
// "/usr/bin:/h/.local/bin:/h/bin", and the later /usr/bin is not repeated. Folders are not tested
// for existence, and the fixed entries keep the result from being empty.
std::string extend_login_path() {
  std::vector<std::string> list;
  if (const char* path = std::getenv("PATH")) {
    std::string_view value(path);
    // A PATH that is not valid text is not ours to pass on piecemeal.
    if (to_valid_utf8(value) == value) {
      for (auto entry : split_on(value, ':')) add_unique(list, entry);
    }
  }
  const char* home = std::getenv("HOME");
  // An empty HOME would turn the suffixes into folders at the root, such as "/.local/bin".
  if (home != nullptr && *home != '\0') {
    const std::string h(home);
    for (const char* suffix : {"/.local/bin", "/bin", "/.opencode/bin", "/.npm-global/bin", "/.bun/bin",
                               "/.cargo/bin", "/.volta/bin", "/.local/share/pnpm"}) {
      add_unique(list, h + suffix);
    }
  }
  for (const char* fixed : {"/opt/homebrew/bin", "/usr/local/bin", "/opt/homebrew/sbin", "/usr/local/sbin",
                            "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    add_unique(list, fixed);
  }
  return join_with_colons(list);
}

// A failing stat (missing file, broken link, unreachable folder) reads as false. The regular-file
// test matters because directories carry execute bits too, where they mean search permission.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> find_in_path(std::string_view name, std::string_view path_value) {
  if (name.find('/') != std::string_view::npos) {
    std::string candidate(name);
    if (is_executable_file(candidate)) return candidate;
    return std::nullopt;
  }
  for (auto entry : split_on(path_value, ':')) {
    // The current folder is not searched for an empty entry here, unlike in resolve_executable.
    if (entry.empty()) continue;
    std::string candidate = std::string(entry) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> resolve_executable(std::string_view raw_name, const std::optional<std::string>& working_dir,
                                              std::string_view path_value, bool canonical) {
  std::string_view name = trim_ascii(raw_name);
  // Checked on the trimmed name, before it is joined to any folder.
  if (name.empty() || name.size() > kMaxExecutableNameBytes || contains_control_char(name)) return std::nullopt;

  std::string candidate;
  if (name.find('/') != std::string_view::npos) {
    std::string expanded = expand_home_path(name);
    // Tested after expansion, because "~/bin/x" becomes absolute only when HOME is set; without it
    // the name stays relative and is joined to the base folder.
    if (!expanded.empty() && expanded.front() == '/') {
      candidate = expanded;
    } else {
      std::optional<std::string> base = working_dir ? working_dir : current_dir();
      if (!base) return std::nullopt;
      candidate = join_path(*base, expanded);
    }
    if (!is_executable_file(candidate)) return std::nullopt;
  } else {
    bool found = false;
    for (auto entry : split_on(path_value, ':')) {
      std::string dir;
      // An empty entry stands for the current folder, as in a shell: "/a::/b" tries it between /a
      // and /b. It is the process's own folder, not working_dir, and is skipped when it cannot be
      // read.
      if (entry.empty()) {
        auto cwd = current_dir();
        if (!cwd) continue;
        dir = *cwd;
      } else {
        dir = std::string(entry);
      }
      std::string attempt = dir + "/" + std::string(name);
      if (is_executable_file(attempt)) {
        candidate = std::move(attempt);
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }

  // Links stay in place here, which matters for programs that act on the name they are started by.
  // A relative candidate, as from a PATH entry "bin", goes on to realpath even without
  // `canonical`, to become absolute.
  if (!canonical && candidate.front() == '/') return to_valid_utf8(candidate);
  char resolved[PATH_MAX];
  if (::realpath(candidate.c_str(), resolved) != nullptr) return to_valid_utf8(resolved);
  // Reached when realpath fails, for example because the file vanished after the check above; the
  // unresolved path is returned rather than nothing.
  return to_valid_utf8(candidate);
}

// Exactly one candidate is primary and gets the long timeout: the configured shell when it is not
// blank, otherwise the system shell. Repeats are left in, so SHELL=/bin/bash appears twice; the
// callers drop them after resolving each name.
std::vector<ShellCandidate> shell_candidates(const std::optional<std::string>& configured_shell) {
  std::vector<ShellCandidate> out;
  std::string_view configured = configured_shell ? trim_ascii(*configured_shell) : std::string_view();
  if (!configured.empty()) out.push_back({std::string(configured), "configuredShell", true});
  const char* shell = std::getenv("SHELL");
  std::string system_shell = (shell != nullptr && !is_blank(shell)) ? std::string(shell) : std::string("/bin/sh");
  out.push_back({system_shell, "systemShell", configured.empty()});
  out.push_back({"/bin/bash", "bash", false});
  out.push_back({"/bin/sh", "posixShell", false});
  return out;
}

// The output goes to a file instead of a pipe, so the shell cannot block on a full pipe, and a
// background child holding the descriptor open cannot delay the read. Once the file is created,
// each way out removes it, and the shell is reaped unless another wait took it first.
std::optional<std::string> capture_login_shell_path(const std::string& shell_path,
                                                    const std::optional<std::string>& working_dir,
                                                    std::chrono::milliseconds timeout) {
  const std::string file = join_path(temp_dir(), "quillmoret-login-shell-path-" + new_uuid_v4() + ".txt");
  // O_EXCL makes the open fail if the name already exists, even as a link, so the output lands
  // only in a file created here, readable by its owner alone.
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::nullopt;

  SpawnSpec spec;
  spec.program = shell_path;
  // -l and -i together make the shell read its login and its interactive startup files, since
  // either may change PATH.
  spec.argv = {shell_path, "-l", "-i", "-c", kPrintPathCommand};
  spec.env = own_environment_with_dumb_term();
  if (const char* own = std::getenv("PATH")) spec.search_path = own;
  if (working_dir && !is_blank(*working_dir)) spec.working_dir = std::string(trim_ascii(*working_dir));
  spec.stdout_fd = fd;
  int spawn_errno = 0;
  std::optional<pid_t> started = spawn_process(spec, &spawn_errno);
  ::close(fd);
  if (!started) {
    ::unlink(file.c_str());
    return std::nullopt;
  }
  const pid_t pid = *started;

  const auto start = std::chrono::steady_clock::now();
  bool exited = false;
  for (;;) {
    // Left unreaped (WNOWAIT) so that the group kill below cannot reach a
    // process that merely inherited the number.
    siginfo_t info{};
    // With WNOHANG, success also means "nothing has ended yet"; si_pid then stays 0, so it is
    // compared with pid before the shell counts as finished.
    int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r != 0 && errno == EINTR) continue;
    if (r == 0 && info.si_pid == pid) {
      exited = true;
      break;
    }
    if (r != 0) {
      // Someone else reaped it: it is no longer ours to signal or wait for.
      ::unlink(file.c_str());
      return std::nullopt;
    }
    // Tested after waitid, so a shell that has ended by the deadline still counts, and a zero
    // timeout still gets one check. The 10 ms sleep lets the wait run slightly over.
    if (std::chrono::steady_clock::now() - start >= timeout) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A hanging profile may have started children of its own; they share the
  // shell's process group.
  if (!exited) ::killpg(pid, SIGKILL);
  // Both outcomes need this wait: waitid left an ended shell unreaped, and a killed one would
  // otherwise remain as a zombie.
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  // A shell that timed out, died from a signal or exited non-zero is a failure even if it had
  // already written a PATH line.
  if (!exited || reaped != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ::unlink(file.c_str());
    return std::nullopt;
  }

  std::string bytes;
  int read_error = read_file(file, bytes);
  ::unlink(file.c_str());
  if (read_error != 0) return std::nullopt;
  return path_line_of(bytes);
}

// Shells are compared by resolved path and captured values by exact text, so "/a:/b" and "/b:/a"
// are both kept. The fallback comes last and is the only entry marked as not authoritative.
std::vector<PathCandidate> collect_path_candidates(const std::optional<std::string>& configured_shell,
                                                   const std::optional<std::string>& working_dir) {
  std::vector<PathCandidate> out;
  auto listed = [&](const std::string& value) {
    for (const auto& c : out) {
      if (c.path == value) return true;
    }
    return false;
  };
  std::vector<std::string> shells_tried;
  for (const auto& candidate : shell_candidates(configured_shell)) {
    auto shell = resolve_user_shell(candidate.shell);
    // Comparing after resolution matters: a configured "bash" found at /bin/bash keeps the later
    // /bin/bash candidate from running a second time.
    if (!shell || contains(shells_tried, *shell)) continue;
    shells_tried.push_back(*shell);
    auto captured = capture_login_shell_path(*shell, working_dir, timeout_for(candidate));
    if (!captured || is_blank(*captured) || listed(*captured)) continue;
    out.push_back({*captured, candidate.source, true});
  }
  std::string fallback = extend_login_path();
  if (!is_blank(fallback) && !listed(fallback)) out.push_back({fallback, "daemonFallback", false});
  return out;
}

// Sources are tried from cheapest to least certain: the request's PATH, which needs no shell, then
// each login shell's PATH, then the fallback. The first hit returns at once, so later shells are
// not started.
std::optional<ResolvedExecutable> resolve_login_shell_path(std::string_view name,
                                                           const std::optional<std::string>& working_dir,
                                                           const std::optional<std::string>& configured_shell,
                                                           const std::optional<std::string>& request_path) {
  std::vector<std::string> shells_tried;
  std::vector<std::string> paths_tried;
  auto found_on = [&](const std::string& path_value, const char* source,
                      bool authoritative) -> std::optional<ResolvedExecutable> {
    auto hit = resolve_executable(name, working_dir, path_value, false);
    if (!hit) return std::nullopt;
    return ResolvedExecutable{std::string(name), *hit, path_value, source, authoritative};
  };

  if (request_path && !is_blank(*request_path)) {
    paths_tried.push_back(*request_path);
    if (auto hit = found_on(*request_path, "requestEnvironment", true)) return hit;
  }
  for (const auto& candidate : shell_candidates(configured_shell)) {
    auto shell = resolve_user_shell(candidate.shell);
    if (!shell || contains(shells_tried, *shell)) continue;
    shells_tried.push_back(*shell);
    auto captured = capture_login_shell_path(*shell, working_dir, timeout_for(candidate));
    // A PATH that was already searched had no hit, or the function would have returned, so
    // searching it again is pointless.
    if (!captured || contains(paths_tried, *captured)) continue;
    paths_tried.push_back(*captured);
    if (auto hit = found_on(*captured, candidate.source.c_str(), true)) return hit;
  }
  std::string fallback = extend_login_path();
  if (contains(paths_tried, fallback)) return std::nullopt;
  return found_on(fallback, "daemonFallback", false);
}

std::optional<std::string> resolve_login_shell_executable(std::string_view name,
                                                          const std::optional<std::string>& working_dir,
                                                          const std::optional<std::string>& configured_shell,
                                                          const std::optional<std::string>& request_path) {
  auto resolved = resolve_login_shell_path(name, working_dir, configured_shell, request_path);
  if (!resolved) return std::nullopt;
  return resolved->path;
}

std::optional<std::string> locate_managed_agent_program(const std::string& home) {
  std::string program = join_path(join_path(home, ".quillmoret/bin"), "quillmoret");
  if (is_executable_file(program)) return program;
  return std::nullopt;
}

// When the managed program exists, no shell is run: its folder goes to the front of the PATH,
// ahead of other copies of the name. With home /h and request PATH "/usr/bin:/h/.quillmoret/bin"
// the result is "/h/.quillmoret/bin:/usr/bin", the repeat being dropped. Otherwise this is an
// ordinary lookup of the same name.
std::optional<ResolvedExecutable> prepend_managed_bin_to_path(const std::optional<std::string>& working_dir,
                                                              const std::optional<std::string>& configured_shell,
                                                              const std::optional<std::string>& request_path,
                                                              const std::optional<std::string>& home) {
  if (home) {
    if (auto program = locate_managed_agent_program(*home)) {
      std::vector<std::string> entries;
      add_unique(entries, join_path(*home, ".quillmoret/bin"));
      std::string rest = (request_path && !is_blank(*request_path)) ? *request_path : extend_login_path();
      for (auto entry : split_on(rest, ':')) add_unique(entries, entry);
      return ResolvedExecutable{"quillmoret", *program, join_with_colons(entries), "managedQuillmoret", true};
    }
  }
  return resolve_login_shell_path("quillmoret", working_dir, configured_shell, request_path);
}

void set_path_env(std::map<std::string, std::string>& env, const std::string& path_value) {
  env["PATH"] = path_value;
}

}  // namespace qm
