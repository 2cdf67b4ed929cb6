/*
 * Runs git as a child process and either captures its two output streams or discards them.
 * run_status_git opens the pipes, spawns git, feeds the input from a helper thread while it reads
 * the output, then reaps the child and turns its exit status into a result. The caller blocks
 * until git has closed its output and exited. Failures of git or of the setup come back as values:
 * an error text here, -1 from run_git_status_only.
 */
#include "worktree_status/status_git.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "git/git_command.h"
#include "base/json.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/process.h"
#include "worktree_status/git_names.h"

extern char** environ;

namespace qm::worktree_status {

namespace {

// Never destroyed: detached workers may still start git while the process
// runs its exit handlers.
const std::string& login_path() {
  static const std::string& path = *new std::string(extend_login_path());
  return path;
}

// git on the login PATH; with optional locks off, reading status never
// writes the index behind the user's back. Descriptors default to /dev/null.
SpawnSpec status_git_spec(const std::string& repository, const std::vector<std::string>& args,
                          bool optional_locks_off, bool lower) {
  SpawnSpec spec;
  spec.program = git_executable();
  spec.argv = {spec.program, "-C", repository};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::vector<std::pair<std::string, std::string>> overrides{{"PATH", login_path()}};
  if (optional_locks_off) overrides.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  spec.env = environment_with(overrides);
  spec.search_path = login_path();
  spec.lower_priority = lower;
  return spec;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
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

StatusGitResult run_status_git(const std::string& repository, const std::vector<std::string>& args,
                               const std::optional<std::string>& input, const StatusGitOptions& options) {
  StatusGitResult result;
  // Argument strings end at the first NUL, so git would get a shortened path or argument.
  if (repository.find('\0') != std::string::npos || holds_nul_argument(args)) {
    result.error = system_error_text(EINVAL);
    return result;
  }
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  // The error number is passed by value, so the closes can't overwrite the errno being reported.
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
  // Close-on-exec keeps a child started by another thread from inheriting the write ends, which
  // would hold off end of file here.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_setup(errno);

  SpawnSpec spec = status_git_spec(repository, args, true, options.lower_priority);
  spec.stdin_fd = in_pipe[0];
  spec.stdout_fd = out_pipe[1];
  spec.stderr_fd = err_pipe[1];
  int spawn_errno = 0;
  std::optional<pid_t> child = spawn_process(spec, &spawn_errno);
  // The parent must drop its copies of the child's ends: with out_pipe[1] still open here, the
  // read loop would not see end of file.
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  if (!child) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    close_fd(err_pipe[0]);
    result.error = system_error_text(spawn_errno);
    return result;
  }

  // Git may fill its output pipe before it has read all its input, so writing and reading in one
  // thread could deadlock. The feeder takes over the descriptor.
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
        // poll skips negative descriptors, so the loop goes on with the other stream alone.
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
  int waited = wait_child(*child, &status, &wait_error);
  // Joined after the reap: once git is gone, its end of the input pipe is closed, and a feeder
  // still writing fails instead of blocking.
  if (feeder.joinable()) feeder.join();
  if (waited != 0) {
    result.error = wait_error;
    return result;
  }
  // With allowed_exit_codes {1}, exits 0 and 1 are ok and 2 is an error. Death by a signal isn't
  // an exit, so it is an error too.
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

// Unlike run_status_git, this leaves optional locks on, so git may refresh the index. Death by a
// signal also gives -1.
int run_git_status_only(const std::string& repository, const std::vector<std::string>& args) {
  int spawn_errno = 0;
  std::optional<pid_t> child = spawn_process(status_git_spec(repository, args, false, false), &spawn_errno);
  if (!child) return -1;
  int status = 0;
  std::string error;
  if (wait_child(*child, &status, &error) != 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qm::worktree_status
