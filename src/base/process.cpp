#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/login_shell.h"

extern char** environ;

namespace qm {

bool ProgramOutput::exited() const { return WIFEXITED(wait_status); }

std::optional<int> ProgramOutput::exit_code() const {
  if (!WIFEXITED(wait_status)) return std::nullopt;
  return WEXITSTATUS(wait_status);
}

int ProgramOutput::term_signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program to hand to execve: names without "/" are looked up here, before
// the fork, because the child may only make async-signal-safe calls.
std::string locate_program(const std::string& program, const std::string& search_path) {
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    if (colon == std::string::npos) colon = search_path.size();
    std::string dir = search_path.substr(start, colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return {};
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

pid_t wait_blocking(pid_t pid, int* status) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, 0);
    if (r >= 0 || errno != EINTR) return r;
  }
}

[[noreturn]] void child_fail(int error_fd, int err) {
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Async-signal-safe: also runs in forked children.
void reset_signals_for_exec() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // signals reserved by the C library refuse; that is fine
  }
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, const char* working_dir,
                             int in_fd, int out_fd, int err_fd, bool own_group, bool lower_priority,
                             bool detached, int error_fd) {
  if (detached) {
    if (::setsid() < 0) child_fail(error_fd, errno);
  } else if (own_group) {
    ::setpgid(0, 0);
  }
  reset_signals_for_exec();
  if (detached) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGHUP, &ign, nullptr);
  }

  const int sources[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    int src = sources[target];
    if (src == target) {
      int flags = ::fcntl(src, F_GETFD);
      if (flags >= 0) ::fcntl(src, F_SETFD, flags & ~FD_CLOEXEC);
    } else if (::dup2(src, target) < 0) {
      child_fail(error_fd, errno);
    }
  }
  if (working_dir != nullptr && ::chdir(working_dir) != 0) child_fail(error_fd, errno);
  if (lower_priority) (void)::setpriority(PRIO_PROCESS, 0, 10);
  ::execve(path, argv, envp);
  child_fail(error_fd, errno);
}

std::vector<char*> c_strings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

std::string join_args(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

// Reads what is available on `fd` into `into`, up to `cap`. Closes `fd` at end
// of stream, at the cap or on a read error.
void drain_ready(int& fd, std::string& into, size_t cap) {
  char buf[65536];
  size_t want = cap - into.size();
  if (want > sizeof buf) want = sizeof buf;
  ssize_t n = ::read(fd, buf, want);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  if (n <= 0) {
    close_fd(fd);
    return;
  }
  into.append(buf, static_cast<size_t>(n));
  if (into.size() >= cap) close_fd(fd);
}

std::string read_capped(int fd, size_t cap) {
  std::string out;
  while (fd >= 0) {
    char buf[65536];
    size_t want = cap - out.size();
    if (want > sizeof buf) want = sizeof buf;
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() >= cap) break;
  }
  close_fd(fd);
  return out;
}

}  // namespace

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    std::string_view name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& kv : overrides) replaced = replaced || kv.first == name;
    if (!replaced) env.emplace_back(item);
  }
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

std::optional<pid_t> spawn_process(const SpawnSpec& spec, int* error) {
  auto fail = [&](int err) -> std::optional<pid_t> {
    if (error) *error = err;
    return std::nullopt;
  };
  std::string path = locate_program(spec.program, spec.search_path);
  if (path.empty()) return fail(ENOENT);

  int null_fd = -1;
  if (spec.stdin_fd < 0 || spec.stdout_fd < 0 || spec.stderr_fd < 0) {
    null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return fail(errno);
  }
  int in_fd = spec.stdin_fd >= 0 ? spec.stdin_fd : null_fd;
  int out_fd = spec.stdout_fd >= 0 ? spec.stdout_fd : null_fd;
  int err_fd = spec.stderr_fd >= 0 ? spec.stderr_fd : null_fd;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int err = errno;
    close_fd(null_fd);
    return fail(err);
  }

  std::vector<std::string> argv = spec.argv.empty() ? std::vector<std::string>{spec.program} : spec.argv;
  std::vector<char*> argv_c = c_strings(argv);
  std::vector<char*> envp_c = c_strings(spec.env);
  const char* dir = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();

  pid_t pid = ::fork();
  if (pid == 0) {
    exec_child(path.c_str(), argv_c.data(), envp_c.data(), dir, in_fd, out_fd, err_fd, spec.own_process_group,
               spec.lower_priority, spec.detached, report[1]);
  }
  int fork_errno = errno;
  ::close(report[1]);
  close_fd(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return fail(fork_errno);
  }
  // Also from here, so that a kill of the group right after the start cannot
  // miss a child that has not yet run its own setpgid.
  if (spec.own_process_group && !spec.detached) ::setpgid(pid, pid);

  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    wait_blocking(pid, &status);
    return fail(child_errno);
  }
  return pid;
}

int replace_process(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, const std::string& search_path) {
  std::string path = locate_program(program, search_path);
  if (path.empty()) return ENOENT;
  std::vector<std::string> args = argv.empty() ? std::vector<std::string>{program} : argv;
  std::vector<char*> argv_c = c_strings(args);
  std::vector<char*> envp_c = c_strings(env);
  // The mask and dispositions are put back if the exec fails.
  sigset_t saved_mask;
  ::sigprocmask(SIG_SETMASK, nullptr, &saved_mask);
  std::vector<struct sigaction> saved(NSIG);
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, nullptr, &saved[sig]);
  reset_signals_for_exec();
  ::execve(path.c_str(), argv_c.data(), envp_c.data());
  int err = errno;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &saved[sig], nullptr);
  }
  ::sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  return err;
}

RunOutcome run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_dir, const EnvironmentMap& env,
                            std::chrono::milliseconds timeout) {
  SpawnSpec spec;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : env) spec.env.push_back(name + "=" + value);
  if (auto it = env.find("PATH"); it != env.end()) {
    spec.search_path = it->second;
  } else if (const char* own = std::getenv("PATH")) {
    spec.search_path = own;
  }
  if (is_directory(working_dir)) spec.working_dir = working_dir;

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    return RunFailure{RunFailure::Kind::kStart, "failed to start " + program + ": " + system_error_text(errno)};
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return RunFailure{RunFailure::Kind::kStart, "failed to start " + program + ": " + system_error_text(err)};
  }
  spec.stdout_fd = out_pipe[1];
  spec.stderr_fd = err_pipe[1];
  int spawn_errno = 0;
  std::optional<pid_t> started = spawn_process(spec, &spawn_errno);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  int fds[2] = {out_pipe[0], err_pipe[0]};
  if (!started) {
    close_fd(fds[0]);
    close_fd(fds[1]);
    return RunFailure{RunFailure::Kind::kStart,
                      "failed to start " + program + ": " + system_error_text(spawn_errno)};
  }
  const pid_t pid = *started;

  ProgramOutput output;
  std::string* buffers[2] = {&output.stdout_bytes, &output.stderr_bytes};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool exited = false;
  std::optional<RunFailure> failure;

  for (;;) {
    if (!exited) {
      // WNOWAIT leaves the child unreaped, so its pid (and the process group
      // named after it) cannot be reused while we may still signal the group.
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r != 0 && errno != EINTR) {
        failure = RunFailure{RunFailure::Kind::kWait,
                             "failed to wait for " + program + ": " + system_error_text(errno)};
        break;
      }
      if (r == 0 && info.si_pid == pid) exited = true;
    }
    if (exited && fds[0] < 0 && fds[1] < 0) break;
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      // A child that has exited succeeded; whatever still holds its pipes
      // (a background grandchild) only loses its readers.
      if (!exited) failure = RunFailure{RunFailure::Kind::kTimeout, program + " " + join_args(args) + " timed out"};
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    int wait_ms = static_cast<int>(left < 10 ? left : 10);
    pollfd pfds[2];
    nfds_t count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      pfds[count] = pollfd{fds[i], POLLIN, 0};
      which[count++] = i;
    }
    int ready = ::poll(pfds, count, wait_ms);
    if (ready <= 0) continue;
    for (nfds_t k = 0; k < count; ++k) {
      if (pfds[k].revents == 0) continue;
      int i = which[k];
      drain_ready(fds[i], *buffers[i], kChildOutputCap);
    }
  }

  close_fd(fds[0]);
  close_fd(fds[1]);
  // A failed exit question means the child may no longer be ours to signal
  // or reap (someone else waited for it), so only a timeout sends the kill.
  if (failure && failure->kind == RunFailure::Kind::kWait) return *failure;
  if (failure) ::killpg(pid, SIGKILL);  // failure ignored: the group may be gone already
  if (wait_blocking(pid, &output.wait_status) < 0 && !failure) {
    failure = RunFailure{RunFailure::Kind::kWait, "failed to wait for " + program + ": " + system_error_text(errno)};
  }
  if (failure) return *failure;
  return output;
}

ProgramResult run_program_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& working_dir, const EnvironmentMap& env,
                                       uint64_t timeout_seconds) {
  RunOutcome outcome = run_with_timeout(program, args, working_dir, env,
                                        std::chrono::seconds(static_cast<int64_t>(timeout_seconds)));
  if (auto* failure = std::get_if<RunFailure>(&outcome)) return failure->message;
  return std::get<ProgramOutput>(std::move(outcome));
}

ProgramResult run_resolved_program(const LaunchRecord& launch, const std::vector<std::string>& args,
                                   uint64_t timeout_seconds) {
  return run_program_with_timeout(launch.program, args, launch.working_dir, launch.env, timeout_seconds);
}

std::optional<std::string> probe_program_version(const std::string& program, const std::string& working_dir,
                                                 const EnvironmentMap& env) {
  ProgramResult result = run_program_with_timeout(program, {"--version"}, working_dir, env, 5);
  const auto* output = std::get_if<ProgramOutput>(&result);
  if (output == nullptr || !output->success()) return std::nullopt;
  return parse_version_output(output->stdout_bytes);
}

std::optional<std::string> parse_version_output(std::string_view bytes) {
  std::string text = to_valid_utf8(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  size_t begin = 0;
  while (begin < line.size() && is_space(line[begin])) ++begin;
  size_t end = begin;
  while (end < line.size() && !is_space(line[end])) ++end;
  std::string_view word = line.substr(begin, end - begin);
  while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  return std::string(word);
}

bool is_valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

void terminate_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 20; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  wait_blocking(pid, &status);
}

void reap_child_in_background(pid_t pid) {
  try {
    std::thread([pid] {
      int status = 0;
      wait_blocking(pid, &status);
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("failed to start a thread to reap child ") + std::to_string(pid) + ": " + e.what());
  }
}

std::string read_child_output(int fd) { return read_capped(fd, kChildOutputCap); }
std::string read_helper_stdout(int fd) { return read_capped(fd, kHelperStdoutCap); }
std::string read_helper_stderr(int fd) { return read_capped(fd, kHelperStderrCap); }

void write_git_stdin(int fd, std::string bytes) {
  // A child that ended early must not take the process down with SIGPIPE; a
  // signal pending on this thread is dropped when the thread ends.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

LimitedRead read_fd_limited(int fd, size_t limit) {
  LimitedRead out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = errno;
      out.bytes.clear();
      out.truncated = false;
      break;
    }
    if (n == 0) break;
    size_t room = limit > out.bytes.size() ? limit - out.bytes.size() : 0;
    size_t take = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    out.bytes.append(buf, take);
    if (take < static_cast<size_t>(n)) out.truncated = true;
  }
  ::close(fd);
  return out;
}

}  // namespace qm
