#include "worktree_status/status_git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "main/git_command.h"
#include "main/json.h"
#include "main/log.h"
#include "main/login_shell.h"
#include "worktree_status/git_names.h"

extern char** environ;

namespace qm::worktree_status {

namespace {

// The paths below are never destroyed: detached workers may still start git
// while the process runs its exit handlers.
const std::string& login_path() {
  static const std::string& path = *new std::string(extend_login_path());
  return path;
}

bool is_executable(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Everything the child needs is built before fork: after it only
// async-signal-safe calls run.
struct PreparedCommand {
  std::vector<std::string> argv_storage;
  std::vector<std::string> env_storage;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

PreparedCommand prepare(const std::string& repository, const std::vector<std::string>& args,
                        bool optional_locks_off) {
  PreparedCommand cmd;
  cmd.argv_storage.push_back(git_executable());
  cmd.argv_storage.push_back("-C");
  cmd.argv_storage.push_back(repository);
  cmd.argv_storage.insert(cmd.argv_storage.end(), args.begin(), args.end());
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    if (entry.rfind("PATH=", 0) == 0) continue;
    if (optional_locks_off && entry.rfind("GIT_OPTIONAL_LOCKS=", 0) == 0) continue;
    cmd.env_storage.emplace_back(entry);
  }
  cmd.env_storage.push_back("PATH=" + login_path());
  if (optional_locks_off) cmd.env_storage.push_back("GIT_OPTIONAL_LOCKS=0");
  for (auto& s : cmd.argv_storage) cmd.argv.push_back(s.data());
  cmd.argv.push_back(nullptr);
  for (auto& s : cmd.env_storage) cmd.envp.push_back(s.data());
  cmd.envp.push_back(nullptr);
  return cmd;
}

// Runs in the child between fork and exec.
[[noreturn]] void exec_child(const PreparedCommand& cmd, int in_fd, int out_fd, int err_fd, bool lower,
                             int report_fd) {
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD}) ::signal(sig, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) {
    int e = errno;
    (void)!::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  if (lower) (void)::setpriority(PRIO_PROCESS, 0, 10);
  ::execve(cmd.argv[0], cmd.argv.data(), cmd.envp.data());
  int e = errno;
  (void)!::write(report_fd, &e, sizeof e);
  ::_exit(127);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void write_git_stdin(int fd, std::string bytes) {
  // A git that ended early must not take the daemon down with SIGPIPE; a
  // signal pending on this thread is dropped when the thread ends.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // git ended early: nothing more to say to it
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

struct ChildRun {
  bool started = false;
  std::string start_error;
  pid_t pid = -1;
};

// Forks and execs; the exec failure comes back through a close-on-exec pipe.
ChildRun start_child(const PreparedCommand& cmd, int in_fd, int out_fd, int err_fd, bool lower) {
  ChildRun run;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    run.start_error = system_error_text(errno);
    return run;
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    run.start_error = system_error_text(errno);
    ::close(report[0]);
    ::close(report[1]);
    return run;
  }
  if (pid == 0) exec_child(cmd, in_fd, out_fd, err_fd, lower, report[1]);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do n = ::read(report[0], &child_errno, sizeof child_errno);
  while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.start_error = system_error_text(child_errno);
    return run;
  }
  run.started = true;
  run.pid = pid;
  return run;
}

int wait_child(pid_t pid, int* status, std::string* error) {
  while (true) {
    if (::waitpid(pid, status, 0) >= 0) return 0;
    if (errno == EINTR) continue;
    *error = system_error_text(errno);
    return -1;
  }
}

}  // namespace

const std::string& git_executable() {
  static const std::string& path = *new std::string([] {
    std::string_view list = login_path();
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t end = list.find(':', pos);
      if (end == std::string_view::npos) end = list.size();
      std::string_view dir = list.substr(pos, end - pos);
      if (!dir.empty()) {
        std::string candidate = std::string(dir) + "/git";
        if (is_executable(candidate)) return candidate;
      }
      pos = end + 1;
    }
    return std::string("git");
  }());
  return path;
}

StatusGitResult run_status_git(const std::string& repository, const std::vector<std::string>& args,
                               const std::optional<std::string>& input, const StatusGitOptions& options) {
  StatusGitResult result;
  if (repository.find('\0') != std::string::npos || holds_nul_argument(args)) {
    result.error = system_error_text(EINVAL);
    return result;
  }
  PreparedCommand cmd = prepare(repository, args, true);
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  auto fail_setup = [&](int err) {
    for (int* fd : {&in_pipe[0], &in_pipe[1], &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1]})
      close_fd(*fd);
    result.error = system_error_text(err);
    return result;
  };
  if (input) {
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail_setup(errno);
  } else {
    in_pipe[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (in_pipe[0] < 0) return fail_setup(errno);
  }
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_setup(errno);

  ChildRun child = start_child(cmd, in_pipe[0], out_pipe[1], err_pipe[1], options.lower_priority);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (!child.started) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    result.error = child.start_error;
    return result;
  }

  std::thread feeder;
  if (input) {
    int fd = in_pipe[1];
    in_pipe[1] = -1;
    feeder = std::thread(write_git_stdin, fd, *input);
  }

  std::string out, err;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer, static_cast<size_t>(got));
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);

  int status = 0;
  std::string wait_error;
  int waited = wait_child(child.pid, &status, &wait_error);
  if (feeder.joinable()) feeder.join();
  if (waited != 0) {
    result.error = wait_error;
    return result;
  }
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0 || std::find(options.allowed_exit_codes.begin(), options.allowed_exit_codes.end(), code) !=
                         options.allowed_exit_codes.end()) {
      result.ok = true;
      result.output = std::move(out);
      return result;
    }
  }
  result.error = trim_text(to_valid_utf8(err));
  return result;
}

int run_git_status_only(const std::string& repository, const std::vector<std::string>& args) {
  PreparedCommand cmd = prepare(repository, args, false);
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_in < 0 || null_out < 0) {
    if (null_in >= 0) ::close(null_in);
    if (null_out >= 0) ::close(null_out);
    return -1;
  }
  ChildRun child = start_child(cmd, null_in, null_out, null_out, false);
  ::close(null_in);
  ::close(null_out);
  if (!child.started) return -1;
  int status = 0;
  std::string error;
  if (wait_child(child.pid, &status, &error) != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qm::worktree_status
