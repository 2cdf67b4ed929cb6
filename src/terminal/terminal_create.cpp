#include "terminal/terminal_create.h"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/paths.h"
#include "wire/rpc.h"
#include "base/text.h"
#include "terminal/terminal_output.h"

extern char** environ;

namespace qm::terminal {

namespace {

constexpr const char* kDefaultSearchPath = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";



std::string login_argv0(const std::string& shell) {
  std::string name = file_name(shell);
  if (name.empty() || name == "." || name == ".." || to_valid_utf8(name) != name) return "-sh";
  return "-" + name;
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// Everything the child needs is built before fork: after it only
// async-signal-safe calls run.
struct PreparedExec {
  std::string program;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string cwd;
};

[[noreturn]] void report_child_failure(int error_fd, int err) {
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

void close_descriptors_from(int first, int keep) {
  if (keep > first) {
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(keep - 1), 0) != 0) {
      for (int fd = first; fd < keep; ++fd) ::close(fd);
    }
  }
  int from = keep >= first ? keep + 1 : first;
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, 0) != 0) {
    struct rlimit rl {};
    long max = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? long(rl.rlim_cur) : 65536;
    for (long fd = from; fd < max; ++fd) ::close(static_cast<int>(fd));
  }
}

// The child side between fork and exec.
[[noreturn]] void run_terminal_child(const PreparedExec& exec, int slave_fd, int error_fd) {
  // The shell gets default dispositions and an empty mask whatever the daemon
  // set for itself, so SIGHUP from terminal/close ends it.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);

  if (::dup2(slave_fd, 0) < 0 || ::dup2(slave_fd, 1) < 0 || ::dup2(slave_fd, 2) < 0) {
    report_child_failure(error_fd, errno);
  }
  if (::chdir(exec.cwd.c_str()) != 0) report_child_failure(error_fd, errno);
  if (::setsid() < 0) report_child_failure(error_fd, errno);
  if (::ioctl(0, TIOCSCTTY, 0) < 0) report_child_failure(error_fd, errno);
  // Descriptors are opened close-on-exec, but a library may not have; the
  // shell and everything it starts must hold nothing of the daemon's.
  close_descriptors_from(3, error_fd);
  ::execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
  report_child_failure(error_fd, errno);
}

// Forks and execs; gives the pid or the errno of the step that failed.
Fallible<pid_t> start_child(const PreparedExec& exec, int slave_fd) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fallible<pid_t>::failure(os_error_text(errno));
  pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    close_quietly(pipe_fds[0]);
    close_quietly(pipe_fds[1]);
    return Fallible<pid_t>::failure(os_error_text(err));
  }
  if (pid == 0) run_terminal_child(exec, slave_fd, pipe_fds[1]);
  close_quietly(pipe_fds[1]);
  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(pipe_fds[0], &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  close_quietly(pipe_fds[0]);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fallible<pid_t>::failure(os_error_text(child_errno));
  }
  return Fallible<pid_t>::success(pid);
}

PreparedExec prepare_exec(const std::string& shell, const std::optional<std::string>& command,
                          const EnvironmentMap& env, const std::string& cwd) {
  PreparedExec exec;
  exec.program = shell;
  if (shell.find('/') == std::string::npos) {
    // $SHELL may name a program without a folder; look it up on the PATH the
    // shell itself gets.
    auto path = env.find("PATH");
    for (const auto& dir : split_path_list(path != env.end() ? path->second : kDefaultSearchPath)) {
      std::string candidate = join_path(dir.empty() ? "." : dir, shell);
      if (is_executable_file(candidate)) {
        exec.program = candidate;
        break;
      }
    }
  }
  exec.args.push_back(login_argv0(shell));
  if (command) {
    exec.args.emplace_back("-c");
    exec.args.push_back(*command);
  }
  for (const auto& [name, value] : env) exec.env.push_back(name + "=" + value);
  for (auto& a : exec.args) exec.argv.push_back(a.data());
  exec.argv.push_back(nullptr);
  for (auto& e : exec.env) exec.envp.push_back(e.data());
  exec.envp.push_back(nullptr);
  exec.cwd = cwd;
  return exec;
}

}  // namespace

std::vector<std::string> split_path_list(std::string_view list) {
  const std::vector<std::string_view> parts = split_on(list, ':');
  return {parts.begin(), parts.end()};
}

EnvironmentMap daemon_environment() {
  EnvironmentMap env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// $HOME/.quillmoret/bin goes first on the shell's PATH, so it and its parent
// must be folders only we can write. Under the daemon's own home they are
// created 0700 when missing; an existing one that others could write is left
// off PATH.
bool managed_bin_usable(const EnvironmentMap& child_env) {
  auto home = child_env.find("HOME");
  if (home == child_env.end()) return true;
  auto daemon_home = home_dir();
  if (!daemon_home || *daemon_home != home->second) return true;
  const std::string state = join_path(home->second, ".quillmoret");
  const std::string bin = join_path(state, "bin");
  std::string why;
  if (ensure_user_dir(bin, 022, &why) && ensure_user_dir(state, 022, &why)) return true;
  log_line("managed command folder left off the terminal PATH: " + why);
  return false;
}


std::optional<std::string> canonical_uuid(std::string_view text) {
  std::string_view body = text;
  bool must_be_hyphenated = false;
  if (body.size() == 45) {
    std::string prefix(body.substr(0, 9));
    for (auto& c : prefix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (prefix != "urn:uuid:") return std::nullopt;
    body.remove_prefix(9);
    must_be_hyphenated = true;
  } else if (body.size() == 38) {
    if (body.front() != '{' || body.back() != '}') return std::nullopt;
    body = body.substr(1, 36);
    must_be_hyphenated = true;
  }
  std::string hex;
  if (body.size() == 36) {
    for (size_t i = 0; i < body.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      if (hyphen_place != (body[i] == '-')) return std::nullopt;
      if (!hyphen_place) hex.push_back(body[i]);
    }
  } else if (body.size() == 32 && !must_be_hyphenated) {
    hex = body;
  } else {
    return std::nullopt;
  }
  std::string out;
  for (size_t i = 0; i < hex.size(); ++i) {
    char c = hex[i];
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

uint64_t parse_output_limit(const std::optional<std::string>& text) {
  if (!text) return kDefaultOutputLimit;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultOutputLimit;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultOutputLimit;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return kDefaultOutputLimit;
    value = value * 10 + d;
  }
  return value == 0 ? kDefaultOutputLimit : value;
}

std::optional<std::string> search_path_for_program(std::string_view program) {
  std::string name(program);
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  std::string path = env_nonempty("PATH").value_or(kDefaultSearchPath);
  for (const auto& dir : split_path_list(path)) {
    std::string candidate = join_path(dir.empty() ? "." : dir, name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Fallible<std::string> resolve_user_shell(const std::optional<std::string>& requested) {
  std::string_view name = requested ? trim_ascii(*requested) : std::string_view{};
  if (!name.empty()) {
    if (auto found = search_path_for_program(name)) return Fallible<std::string>::success(*found);
    return Fallible<std::string>::failure("Shell not found: " + std::string(name));
  }
  if (const char* shell = std::getenv("SHELL"); shell && !trim_ascii(shell).empty()) {
    return Fallible<std::string>::success(shell);
  }
  return Fallible<std::string>::success("/bin/sh");
}

std::optional<std::string> prepend_path_entry(const std::optional<std::string>& path, const std::string& folder) {
  if (folder.find(':') != std::string::npos) return std::nullopt;
  if (!path) return folder;
  const auto wanted = path_components(folder);
  for (const auto& entry : split_path_list(*path)) {
    if (path_components(entry) == wanted) return *path;
  }
  return folder + ":" + *path;
}

EnvironmentMap build_terminal_environment(const EnvironmentMap& daemon_env, const EnvironmentMap& request_env,
                                          const std::string& terminal_id, const std::string& cwd,
                                          bool managed_bin_usable) {
  EnvironmentMap env = daemon_env;
  env["TERM"] = "xterm-256color";
  env["COLORTERM"] = "truecolor";
  for (const auto& [name, value] : request_env) env[name] = value;
  auto socket = env.find("QUILLMORET_DAEMON_SOCKET_PATH");
  if (socket == env.end()) return env;
  env["QUILLMORET_SOCKET_PATH"] = socket->second;
  env["QUILLMORET_TERMINAL_ID"] = terminal_id;
  env["QUILLMORET_WORKTREE_PATH"] = cwd;
  env["QUILLMORET_REMOTE"] = "1";
  env["QUILLMORET_DAEMON_VERSION"] = kServerVersion;
  env["TERM_PROGRAM"] = "DEV";
  auto home = env.find("HOME");
  if (home != env.end() && managed_bin_usable) {
    const std::string bin = home->second + "/.quillmoret/bin";
    auto path = env.find("PATH");
    std::optional<std::string> current;
    if (path != env.end()) current = path->second;
    if (auto joined = prepend_path_entry(current, bin)) env["PATH"] = *joined;
  }
  return env;
}

Fallible<std::string> create_terminal(TerminalRegistryContent& content, const TerminalLaunch& launch) {
  using Result = Fallible<std::string>;
  // The system ends each of these at its first NUL byte: the terminal would
  // start in a shortened folder or with a shortened command.
  auto holds_nul = [](const std::optional<std::string>& text) {
    return text && text->find('\0') != std::string::npos;
  };
  if (holds_nul(launch.command)) return Result::failure("Terminal command contains a NUL byte");
  if (holds_nul(launch.cwd)) return Result::failure("Terminal cwd contains a NUL byte");
  if (holds_nul(launch.shell)) return Result::failure("Terminal shell contains a NUL byte");
  for (const auto& [name, value] : launch.env) {
    if (holds_nul(name) || holds_nul(value)) {
      return Result::failure("Terminal environment entry " + name.substr(0, name.find('\0')) + " contains a NUL byte");
    }
  }
  std::string id;
  if (launch.terminal_id.empty()) {
    id = new_uuid_v4();
  } else {
    auto canonical = canonical_uuid(launch.terminal_id);
    if (!canonical) return Result::failure("Requested terminal ID must be a UUID");
    id = *canonical;
  }
  if (content.terminals.count(id)) return Result::failure("Terminal already exists");

  auto shell = resolve_user_shell(launch.shell);
  if (!shell.ok()) return Result::failure(shell.error());
  std::string cwd = launch.cwd.value_or(home_dir().value_or("/"));

  struct winsize ws {};
  ws.ws_row = launch.rows;
  ws.ws_col = launch.cols;
  ws.ws_xpixel = launch.pixel_width;
  ws.ws_ypixel = launch.pixel_height;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return Result::failure("Failed to open PTY");
  auto fail_closing = [&](std::string text) {
    close_quietly(master);
    close_quietly(slave);
    return Result::failure(std::move(text));
  };
  if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return fail_closing(os_error_text(errno));
  }
  // Non-blocking, so input can be written with a deadline; the reader waits
  // in poll instead.
  int flags = ::fcntl(master, F_GETFL);
  if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) return fail_closing(os_error_text(errno));

  EnvironmentMap daemon_env = daemon_environment();
  EnvironmentMap probe = daemon_env;
  for (const auto& [name, value] : launch.env) probe[name] = value;
  bool bin_usable = probe.count("QUILLMORET_DAEMON_SOCKET_PATH") ? managed_bin_usable(probe) : true;
  EnvironmentMap child_env = build_terminal_environment(daemon_env, launch.env, id, cwd, bin_usable);
  PreparedExec exec = prepare_exec(shell.value(), launch.command, child_env, cwd);

  auto child = start_child(exec, slave);
  close_quietly(slave);
  slave = -1;
  if (!child.ok()) return fail_closing("Failed to start terminal: " + child.error());
  const pid_t pid = child.value();

  int writer = ::fcntl(master, F_DUPFD_CLOEXEC, 0);
  if (writer < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail_closing("Failed to dup PTY fd: " + os_error_text(err));
  }

  auto terminal = std::make_shared<Terminal>(id, shell.value(), cwd, pid, master, writer);
  terminal->owner_client_id = launch.owner_client_id;
  terminal->cols = launch.cols;
  terminal->rows = launch.rows;
  terminal->pixel_width = launch.pixel_width;
  terminal->pixel_height = launch.pixel_height;
  terminal->output_limit = parse_output_limit(env_nonempty("QUILLMORET_TERMINAL_OUTPUT_BUFFER_BYTES"));
  if (launch.command) {
    terminal->responder = std::make_unique<terminal_responder::TerminalResponder>(launch.rows, launch.cols);
  }
  content.terminals.emplace(id, terminal);

  try {
    std::thread(pty_reader, id, terminal, content.output_sink, content.exit_sink).detach();
  } catch (const std::system_error& e) {
    // Without a reader nobody would reap the shell or see its output: undo.
    content.terminals.erase(id);
    ::kill(pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ::close(master);
    return Result::failure(std::string("Failed to start terminal: ") + e.what());
  }
  return Result::success(id);
}

}  // namespace qm::terminal
