/*
 * Starts child programs, feeds and captures their streams under size and time limits, and sees
 * that they are reaped. spawn_process does everything that allocates, then calls vfork; exec_child
 * arranges descriptors in the child, and a close-on-exec pipe carries back the errno of a failed
 * start. run_captured adds up to three pipes and one poll loop on top of it, and run_with_timeout
 * and its wrappers reduce that result to output or a message. The remaining functions serve
 * callers that hold a pid or a pipe end themselves: they end or reap the child, or read and write
 * the pipe and close it.
 */
#include "base/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>
#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/scoped_fd.h"

extern char** environ;

namespace qm {

bool ProgramOutput::exited() const { return WIFEXITED(wait_status); }

std::optional<int> ProgramOutput::exit_code() const {
  if (!WIFEXITED(wait_status)) return std::nullopt;
  return WEXITSTATUS(wait_status);
}

int ProgramOutput::term_signal() const { return WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0; }

namespace {

// An empty path or a failed stat counts as "no". stat follows symbolic links, so a link to a
// directory passes.
bool is_directory(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The program to hand to execve: names without "/" are looked up here, before
// the fork, because the child may only make async-signal-safe calls.
std::string locate_program(const std::string& program, const std::string& search_path) {
  // A path with a slash is returned unchecked; if nothing is there, the failure comes later, from
  // execve.
  if (program.find('/') != std::string::npos) return program;
  size_t start = 0;
  // The test is <= so that a trailing empty element is still visited. For "/bin:" (size 5) the
  // first pass takes "/bin" and sets start to 5, the second takes "" and tries the current folder,
  // and start 6 ends the loop. An empty search path gets that one pass too.
  while (start <= search_path.size()) {
    size_t colon = search_path.find(':', start);
    if (colon == std::string::npos) colon = search_path.size();
    std::string dir = search_path.substr(start, colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  // Both callers turn the empty result into ENOENT.
  return {};
}

// Setting the variable to -1 makes a second call harmless, which lets cleanup code run over
// descriptors that are already closed or were never opened.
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

// Sends errno as one raw int, the size spawn_process expects to read. _exit is required: after
// vfork the child shares the parent's memory, and exit would run the parent's exit handlers and
// flush its stdio buffers.
[[noreturn]] void child_fail(int error_fd, int err) {
  ssize_t ignored = ::write(error_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Async-signal-safe: also runs in forked children.
void reset_signals_for_exec() {
  // execve resets caught signals by itself but keeps ignored ones ignored, so those have to be set
  // to default here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);  // signals reserved by the C library refuse; that is fine
  }
  // The mask survives execve, so the full block set by spawn_process would otherwise reach the new
  // program. It is lifted last, when no handler of ours is installed in the child any more.
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void exec_child(const char* path, char* const* argv, char* const* envp, const char* working_dir,
                             int in_fd, int out_fd, int err_fd, bool own_group, bool lower_priority,
                             bool detached, const std::pair<int, int>* fixed, size_t fixed_count,
                             bool only_standard, int error_fd) {
  reset_signals_for_exec();
  // This follows the signal reset because the detached step ignores SIGHUP, which the reset would
  // undo.
  if (detached) {
    if (int err = detach_child_pre_exec()) child_fail(error_fd, err);
  } else if (own_group) {
    ::setpgid(0, 0);
  }

  // The slots are filled in the order 0, 1, 2, and each dup2 sees the earlier ones already
  // replaced: with out_fd 7 and err_fd 1, stderr becomes a copy of 7.
  const int sources[3] = {in_fd, out_fd, err_fd};
  for (int target = 0; target < 3; ++target) {
    int src = sources[target];
    // dup2 of a descriptor onto itself changes nothing, close-on-exec included, so the flag is
    // cleared by hand or the stream would vanish at the exec.
    if (src == target) {
      int flags = ::fcntl(src, F_GETFD);
      if (flags >= 0) ::fcntl(src, F_SETFD, flags & ~FD_CLOEXEC);
    } else if (::dup2(src, target) < 0) {
      child_fail(error_fd, errno);
    }
  }
  if (fixed_count > 0 || only_standard) {
    // dup2 leaves the new numbers without close-on-exec; everything else is
    // marked so, and the report pipe still works until the exec.
    unsigned highest = 2;
    for (size_t i = 0; i < fixed_count; ++i) {
      if (::dup2(fixed[i].first, fixed[i].second) < 0) child_fail(error_fd, errno);
      if (static_cast<unsigned>(fixed[i].second) > highest) highest = static_cast<unsigned>(fixed[i].second);
    }
    // Gaps below the highest placed number are closed one by one. With placed numbers 3 and 6,
    // this closes 4 and 5, and the range call below marks everything from 7 up.
    for (unsigned fd = 3; fd < highest; ++fd) {
      bool placed = false;
      for (size_t i = 0; i < fixed_count; ++i) placed = placed || static_cast<unsigned>(fixed[i].second) == fd;
      if (!placed) ::close(static_cast<int>(fd));
    }
    if (::close_range(highest + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) child_fail(error_fd, errno);
  }
  // The folder changes before execve, so a relative program path is resolved from working_dir.
  if (working_dir != nullptr && ::chdir(working_dir) != 0) child_fail(error_fd, errno);
  // Best effort: a refused priority change does not stop the start.
  if (lower_priority) (void)::setpriority(PRIO_PROCESS, 0, 10);
  ::execve(path, argv, envp);
  child_fail(error_fd, errno);
}

// The pointers borrow from `texts`, which must stay alive and unchanged until the exec. The
// closing nullptr is the end mark execve needs, so an empty list still yields a valid array.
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

// Each read asks for no more than what is left, so `out` never passes `cap`: with a cap of 65536
// and 60000 bytes held, the next read asks for 5536. A negative descriptor gives an empty string.
// The parameter is a copy, so the caller's variable keeps the closed number and must not be used
// again.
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

int detach_child_pre_exec() {
  // setsid refuses a process group leader, which a freshly forked child is not; this is why
  // exec_child calls either this function or setpgid, not both.
  if (::setsid() < 0) return errno;
  struct sigaction ign {};
  // An ignored signal stays ignored across execve, whereas a handler would be dropped.
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  ::sigaction(SIGHUP, &ign, nullptr);
  return 0;
}

std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    // An entry without "=" counts as a name in full, because substr then takes the whole item.
    std::string_view name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& kv : overrides) replaced = replaced || kv.first == name;
    if (!replaced) env.emplace_back(item);
  }
  // Inherited entries of the same name were skipped above, so HOME=/a with an override of /b
  // leaves the single entry HOME=/b.
  for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
  return env;
}

// Returns once the child has either passed its exec or reported a failure, so a returned pid
// belongs to a program that really started. The caller must reap that pid, and still owns the
// descriptors it put in the spec: none of them is closed here.
std::optional<pid_t> spawn_process(const SpawnSpec& spec, int* error) {
  auto fail = [&](int err) -> std::optional<pid_t> {
    if (error) *error = err;
    return std::nullopt;
  };
  std::string path = locate_program(spec.program, spec.search_path);
  if (path.empty()) return fail(ENOENT);

  int null_fd = -1;
  if (spec.stdin_fd < 0 || spec.stdout_fd < 0 || spec.stderr_fd < 0) {
    // One descriptor opened for reading and writing serves all unset streams. It is close-on-exec
    // itself, while the copies dup2 makes in the child stay open.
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
  // The child's report end must survive the placing of fixed descriptors.
  int highest_fixed = 2;
  for (const auto& placed : spec.fixed_fds) highest_fixed = std::max(highest_fixed, placed.second);
  // Example: with a highest fixed number of 9 and a report end at 7, the gap closing in exec_child
  // would close 7, so the report end moves to 10 or above. The starting value 2 likewise keeps it
  // clear of the standard streams.
  if (report[1] <= highest_fixed) {
    int raised = ::fcntl(report[1], F_DUPFD_CLOEXEC, highest_fixed + 1);
    // Saved at once, since the close below may change errno.
    int err = errno;
    ::close(report[1]);
    report[1] = raised;
    if (raised < 0) {
      ::close(report[0]);
      close_fd(null_fd);
      return fail(err);
    }
  }

  // These vectors and `path` are read by the child through bare pointers, so they are built before
  // the vfork and live until this function ends. An empty argv becomes the program name alone.
  std::vector<std::string> argv = spec.argv.empty() ? std::vector<std::string>{spec.program} : spec.argv;
  std::vector<char*> argv_c = c_strings(argv);
  std::vector<char*> envp_c = c_strings(spec.env);
  const char* dir = spec.working_dir.empty() ? nullptr : spec.working_dir.c_str();

  // The child borrows our memory until its exec (vfork): no copy of the page
  // tables of a large process and no copy-on-write faults. It makes only
  // system calls on its own frames, and no handler of ours may run in it:
  // every signal stays blocked until its dispositions are back to default.
  sigset_t all_signals, saved_mask;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &saved_mask);
  pid_t pid = ::vfork();
  if (pid == 0) {
    // exec_child must not return: the child runs on this stack frame, and leaving it would wreck
    // the frame for the parent, which resumes after the exec or exit.
    exec_child(path.c_str(), argv_c.data(), envp_c.data(), dir, in_fd, out_fd, err_fd, spec.own_process_group,
               spec.lower_priority, spec.detached, spec.fixed_fds.data(), spec.fixed_fds.size(),
               spec.only_standard_fds, report[1]);
  }
  // Taken before the mask is restored, because signals held back until then may run handlers that
  // change errno.
  int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
  ::close(report[1]);
  close_fd(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return fail(fork_errno);
  }
  // Also from here, so that a kill of the group right after the start cannot
  // miss a child that has not yet run its own setpgid.
  if (spec.own_process_group && !spec.detached) ::setpgid(pid, pid);

  // Our copy of the write end is closed by now, so the read ends in one of two ways: a successful
  // exec closes the child's copy and gives 0 bytes, or child_fail has written a whole int.
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // The caller gets no pid for a failed start, so the child is reaped here and leaves no zombie.
    int status = 0;
    wait_blocking(pid, &status);
    return fail(child_errno);
  }
  return pid;
}

// Works like the child side of spawn_process, but in this process and without a fork, so a failed
// exec has to leave the signal state as it was found.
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
  // Indexed by signal number; slot 0 is unused.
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

namespace {

// Signals of a write to a pipe whose reader is gone stay on this thread while
// a run feeds a child's input, and one that arrived is consumed before the
// thread's own mask comes back.
class PipeSignalBlock {
 public:
  // The signal mask belongs to a thread, so the object must be destroyed on the thread that made
  // it. Inactive objects touch nothing.
  explicit PipeSignalBlock(bool active) : active_(active) {
    if (!active_) return;
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &saved_);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE that was pending beforehand is not from our writes, and the destructor then leaves
    // it in place.
    was_pending_ = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~PipeSignalBlock() {
    if (!active_) return;
    if (!was_pending_) {
      sigset_t pipe_only;
      sigemptyset(&pipe_only);
      sigaddset(&pipe_only, SIGPIPE);
      const timespec zero{0, 0};
      // The zero timeout makes this a poll that ends when nothing is pending. It must come before
      // the mask is restored, or our own SIGPIPE would be delivered at that moment and by default
      // end the process.
      while (::sigtimedwait(&pipe_only, nullptr, &zero) == SIGPIPE) {
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  PipeSignalBlock(const PipeSignalBlock&) = delete;
  PipeSignalBlock& operator=(const PipeSignalBlock&) = delete;

 private:
  bool active_;
  bool was_pending_ = false;
  sigset_t saved_{};
};

// Returns -1 where the system call is unavailable or fails; run_captured then checks for the exit
// on a timer instead.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

// Makes the pipes, starts the child, serves everything in one poll loop, then kills if needed,
// closes and reaps. After a timeout or read failure the bytes captured so far stay in the result.
CaptureResult run_captured(const CaptureSpec& capture) {
  using Clock = std::chrono::steady_clock;
  CaptureResult result;
  // For failures before a child exists. Later ones set the fields directly and leave the loop, so
  // that the kill and reap at the end still run.
  auto fail = [&](CaptureResult::Failure failure, int error, int stream) {
    result.failure = failure;
    result.error = error;
    result.failed_stream = stream;
    return result;
  };

  // [0] stdin (our end is [1]), [1] stdout, [2] stderr (our ends are [0]).
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&] {
    for (auto& p : pipes) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  if (capture.input && ::pipe2(pipes[0], O_CLOEXEC) != 0) return fail(CaptureResult::Failure::kPipe, errno, 0);
  // The same index (0 stdin, 1 stdout, 2 stderr) is used for pipes, streams, sinks, overflow flags
  // and failed_stream, so these arrays must stay in step.
  const CaptureSpec::Stream* streams[3] = {nullptr, &capture.out, &capture.err};
  for (int i = 1; i < 3; ++i) {
    if (streams[i]->capture && ::pipe2(pipes[i], O_CLOEXEC) != 0) {
      int err = errno;
      close_all();
      return fail(CaptureResult::Failure::kPipe, err, i);
    }
  }
  SpawnSpec spec = capture.spawn;
  // Forced whatever the caller set: the kill below addresses the group numbered after the child's
  // pid, which must therefore exist.
  spec.own_process_group = true;
  spec.detached = false;
  spec.stdin_fd = pipes[0][0];
  spec.stdout_fd = pipes[1][1];
  spec.stderr_fd = pipes[2][1];
  int spawn_errno = 0;
  std::optional<pid_t> started = spawn_process(spec, &spawn_errno);
  // Our copies of the child's ends must go. A write end kept here would prevent end of file on the
  // output, and a kept read end would hide that the child stopped reading its input.
  close_fd(pipes[0][0]);
  close_fd(pipes[1][1]);
  close_fd(pipes[2][1]);
  if (!started) {
    close_all();
    return fail(CaptureResult::Failure::kStart, spawn_errno, 0);
  }
  const pid_t pid = *started;
  PipeSignalBlock pipe_signals(capture.input.has_value());

  int fds[3] = {pipes[0][1], pipes[1][0], pipes[2][0]};
  // A blocking write of a large input could stall on a full pipe while the child itself is stalled
  // writing output nobody reads. Non-blocking writes take what fits and return to the loop.
  if (fds[0] >= 0) {
    int flags = ::fcntl(fds[0], F_GETFL);
    if (flags >= 0) ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  }
  std::string* sinks[3] = {nullptr, &result.stdout_bytes, &result.stderr_bytes};
  bool* overflowed[3] = {nullptr, &result.stdout_overflowed, &result.stderr_overflowed};
  size_t input_done = 0;
  ScopedFd pidfd(open_pidfd(pid));

  const auto start = Clock::now();
  const std::optional<Clock::time_point> deadline =
      capture.timeout ? std::optional<Clock::time_point>(start + *capture.timeout) : std::nullopt;
  std::optional<Clock::time_point> stop_reading_at;  // set once the child has exited
  bool exited = false;
  bool kill_group = false;
  std::vector<char> buffer(256 * 1024);

  for (;;) {
    if (!exited) {
      // WNOWAIT leaves the child unreaped, so its pid (and the process group
      // named after it) cannot be reused while we may still signal the group.
      siginfo_t info{};
      int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r != 0 && errno != EINTR) {
        result.failure = CaptureResult::Failure::kWait;
        result.error = errno;
        break;
      }
      // With WNOHANG, waitid also returns 0 when the child is still running; si_pid then stays 0,
      // so the pid is what tells an exit.
      if (r == 0 && info.si_pid == pid) {
        exited = true;
        stop_reading_at = Clock::now() + capture.exit_grace;
        // The grace never reaches past the deadline: with a 5 s timeout, an exit at 4.5 s and 2 s
        // of grace, reading ends at 5 s, not 6.5 s.
        if (deadline && *deadline < *stop_reading_at) stop_reading_at = deadline;
      }
    }
    if (exited) close_fd(fds[0]);  // nobody reads the rest of the input
    // A child may close all its streams and go on running; the loop then only waits for its exit
    // or the deadline.
    if (fds[0] < 0 && fds[1] < 0 && fds[2] < 0) {
      if (exited) break;
    }
    const auto now = Clock::now();
    // Not a failure: the child has finished, and only some other holder of its pipes is still
    // there.
    if (exited && now >= *stop_reading_at) break;
    if (!exited && deadline && now >= *deadline) {
      result.failure = CaptureResult::Failure::kTimeout;
      kill_group = true;
      break;
    }

    // Room for three streams and the pidfd. Closed streams are left out, so `which` maps each poll
    // slot back to its stream, with 3 for the pidfd.
    pollfd pfds[4];
    int which[4];
    nfds_t count = 0;
    for (int i = 0; i < 3; ++i) {
      if (fds[i] < 0) continue;
      pfds[count] = pollfd{fds[i], static_cast<short>(i == 0 ? POLLOUT : POLLIN), 0};
      which[count++] = i;
    }
    // Without a pidfd the child's exit is noticed on a short tick.
    int wait_ms = -1;
    if (!exited) {
      if (pidfd.get() >= 0) {
        pfds[count] = pollfd{pidfd.get(), POLLIN, 0};
        which[count++] = 3;
      } else {
        wait_ms = 10;
      }
    }
    const std::optional<Clock::time_point> next = exited ? stop_reading_at : deadline;
    if (next) {
      // The cast rounds down, so 0.4 ms left would become 0 and the loop would spin until the
      // deadline; adding 1 makes it wait 1 ms.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
      if (wait_ms < 0 || left < wait_ms) wait_ms = static_cast<int>(left);
    }
    int ready = ::poll(pfds, count, wait_ms);
    if (ready < 0 && errno != EINTR) {
      result.failure = CaptureResult::Failure::kRead;
      result.error = errno;
      kill_group = true;
      break;
    }
    if (ready <= 0) continue;

    bool stop = false;
    for (nfds_t k = 0; k < count && !stop; ++k) {
      // poll also reports hang-ups and errors that were not asked for; these reach the read or
      // write below, which tells what happened.
      if (pfds[k].revents == 0) continue;
      const int i = which[k];
      if (i == 3) continue;  // the exit is read at the top of the loop
      if (i == 0) {
        const std::string& input = *capture.input;
        ssize_t n = ::write(fds[0], input.data() + input_done, input.size() - input_done);
        if (n > 0) input_done += static_cast<size_t>(n);
        // Closing gives the child its end of file. An empty input gets here too: the write returns
        // 0, which equals its size. A broken pipe only ends the feeding and is not recorded as a
        // failure.
        if ((n < 0 && errno != EINTR && errno != EAGAIN) || input_done == input.size()) close_fd(fds[0]);
        continue;
      }
      ssize_t n = ::read(fds[i], buffer.data(), buffer.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // End of file comes only when every holder of the write end has closed it, grandchildren
      // included.
      if (n == 0) {
        close_fd(fds[i]);
        continue;
      }
      if (n < 0) {
        result.failure = CaptureResult::Failure::kRead;
        result.error = errno;
        result.failed_stream = i;
        kill_group = !exited;
        stop = true;
        break;
      }
      std::string& sink = *sinks[i];
      const CaptureSpec::Stream& stream = *streams[i];
      // Example with keep 10 and 8 bytes held: a read of 5 has room 2, stores 2 and sets the
      // overflow flag. A read of exactly 2 fills the sink without the flag; kStopReading closes
      // the pipe then, while kKill waits for an eleventh byte.
      size_t room = stream.keep - std::min(stream.keep, sink.size());
      sink.append(buffer.data(), std::min(room, static_cast<size_t>(n)));
      if (static_cast<size_t>(n) <= room && sink.size() < stream.keep) continue;
      if (static_cast<size_t>(n) > room) *overflowed[i] = true;
      if (stream.overflow == CaptureSpec::Overflow::kStopReading) {
        close_fd(fds[i]);
      } else if (stream.overflow == CaptureSpec::Overflow::kKill && *overflowed[i]) {
        // `failure` stays kNone here: the caller learns of this kill from the overflow flag and
        // the wait status.
        kill_group = !exited;
        stop = true;
      }
    }
    if (stop) break;
  }

  // A failed exit question means the child may no longer be ours to signal
  // or reap (someone else waited for it). The kill comes before the pipes
  // close: a child that found them closed first could end by SIGPIPE, and
  // its status would not show that it was killed.
  const bool ours = result.failure != CaptureResult::Failure::kWait;
  if (ours && kill_group) ::killpg(pid, SIGKILL);  // failure ignored: the group may be gone already
  for (int& fd : fds) close_fd(fd);
  if (!ours) return result;
  // Every way out of the loop that gets here has seen the child exit or has ordered its kill, so
  // the wait does not depend on a child that is free to run on. An earlier failure is kept in
  // preference to a failed wait.
  if (wait_blocking(pid, &result.wait_status) < 0 && result.ok()) {
    result.failure = CaptureResult::Failure::kWait;
    result.error = errno;
  }
  return result;
}

RunOutcome run_with_timeout(const std::string& program, const std::vector<std::string>& args,
                            const std::string& working_dir, const EnvironmentMap& env,
                            std::chrono::milliseconds timeout) {
  CaptureSpec capture;
  SpawnSpec& spec = capture.spawn;
  spec.program = program;
  spec.argv.push_back(program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  for (const auto& [name, value] : env) spec.env.push_back(name + "=" + value);
  // Our own PATH is only a fallback for finding the program; it is not added to the child's
  // environment.
  if (auto it = env.find("PATH"); it != env.end()) {
    spec.search_path = it->second;
  } else if (const char* own = std::getenv("PATH")) {
    spec.search_path = own;
  }
  // Any other value is dropped and the child keeps our current folder; passed on, it would make
  // the start fail in chdir.
  if (is_directory(working_dir)) spec.working_dir = working_dir;
  capture.out.overflow = CaptureSpec::Overflow::kStopReading;
  capture.err.overflow = CaptureSpec::Overflow::kStopReading;
  capture.timeout = timeout;
  // A child that has exited succeeded; whatever still holds its pipes (a
  // background grandchild) is read until the deadline, then loses its readers.
  capture.exit_grace = timeout;

  CaptureResult run = run_captured(capture);
  using Failure = CaptureResult::Failure;
  // A timeout or wait failure discards the captured bytes and returns only a message. A child
  // killed after a read failure shows that signal in its wait status, so success() is false for
  // it.
  switch (run.failure) {
    case Failure::kNone:
    case Failure::kRead:  // a broken stream keeps what was read, as a closed one does
      break;
    case Failure::kPipe:
    case Failure::kStart:
      return RunFailure{RunFailure::Kind::kStart, "failed to start " + program + ": " + system_error_text(run.error)};
    case Failure::kWait:
      return RunFailure{RunFailure::Kind::kWait, "failed to wait for " + program + ": " + system_error_text(run.error)};
    case Failure::kTimeout:
      return RunFailure{RunFailure::Kind::kTimeout, program + " " + join_args(args) + " timed out"};
  }
  ProgramOutput output;
  output.wait_status = run.wait_status;
  output.stdout_bytes = std::move(run.stdout_bytes);
  output.stderr_bytes = std::move(run.stderr_bytes);
  return output;
}

ProgramResult run_program_with_timeout(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& working_dir, const EnvironmentMap& env,
                                       uint64_t timeout_seconds) {
  RunOutcome outcome = run_with_timeout(program, args, working_dir, env,
                                        std::chrono::seconds(static_cast<int64_t>(timeout_seconds)));
  // Only the text survives here; a caller that must tell a timeout from a failed start needs
  // run_with_timeout.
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
  // Output printed before a non-zero exit or a death by signal is not used, and stderr is not
  // looked at.
  if (output == nullptr || !output->success()) return std::nullopt;
  return parse_version_output(output->stdout_bytes);
}

// "v1.2.3 (stable)" gives "1.2.3", while "tool version 2.0" gives nullopt, because only the first
// word, "tool", is examined. "\r" counts as space, so a CRLF line end does not stick to the
// version.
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

// Entries are built as "NAME=value" C strings: an "=" in the name would move the split, and a NUL
// would cut the entry short.
bool is_valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Signals this one process, not its group. As the child stays unreaped until a wait here succeeds,
// its pid cannot pass to another process between the two signals.
void terminate_child(pid_t pid) {
  ::kill(pid, SIGTERM);
  // 20 checks, 50 ms apart, make up the one second of grace; a child that ends sooner is noticed
  // at the next check.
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
    // The pid is captured by value because the detached thread outlives this call. If no thread
    // can be created, the constructor throws; that is logged and the child stays unreaped.
    std::thread([pid] {
      int status = 0;
      wait_blocking(pid, &status);
    }).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("failed to start a thread to reap child ") + std::to_string(pid) + ": " + e.what());
  }
}

std::string read_child_output(int fd) { return read_capped(fd, kChildOutputCap); }
// A result of exactly kHelperStdoutCap bytes means the helper wrote more than 32 MiB.
std::string read_helper_stdout(int fd) { return read_capped(fd, kHelperStdoutCap); }
std::string read_helper_stderr(int fd) { return read_capped(fd, kHelperStderrCap); }

// Takes the bytes by value so that a thread running this owns them. The mask is not restored on
// return, so it suits a thread that ends afterwards.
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

// Unlike read_capped, this reads on past the limit, so the writer does not meet a broken pipe.
// With limit 10 and 8 bytes held, a read of 6 keeps 2 and sets `truncated`; input of exactly 10
// bytes does not set it.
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
