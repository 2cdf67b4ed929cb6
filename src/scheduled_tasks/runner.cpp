/*
 * Carries out one scheduled run, from its condition check to its recorded outcome.
 * run_scheduled_execution tests the condition, looks for a cancel, hands the job to the agent
 * launcher or to the shell path, and stores the result. The shell path starts a login shell; two
 * reader threads copy its output into a shared log while the calling thread polls for exit or
 * cancel. The store lock guards the running set and the log's mutex orders log writes; this code
 * takes each on its own, not one inside the other.
 */
#include "scheduled_tasks/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/paths.h"
#include "base/text.h"
#include "git/git_command.h"
#include "terminal/terminal_create.h"

extern char** environ;

namespace qm::scheduled_tasks {
namespace {

using Steady = std::chrono::steady_clock;

constexpr std::string_view kTruncatedMarker = "\n[output truncated]\n";

// Loops because write may take only part of the bytes. On false, some of them may already be in
// the file.
bool write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<std::string> canonical_path(const std::string& path, int* error) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) {
    *error = errno;
    return std::nullopt;
  }
  return std::string(buf);
}

// Compares whole components, so /srv/app-old is not inside /srv/app, while a path equal to the
// root is. Callers pass realpath results, so links and ".." are already resolved.
bool path_inside(const std::string& path, const std::string& root) {
  const auto p = path_components(path);
  const auto r = path_components(root);
  if (r.size() > p.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

// Takes the log's mutex itself, so the caller must not hold it. write_run_log and
// write_run_log_line do not lock.
void log_line_locked(RunLog& log, const std::string& text) {
  std::lock_guard<std::mutex> guard(log.mutex);
  write_run_log_line(log, "[quillmoret] " + text);
}

// A reader thread that may outlive the run: its state is shared.
struct Reader {
  std::atomic<bool> done{false};
  std::thread thread;
};

// The thread's lambda holds its own references to the log and the Reader, so both stay alive if
// the thread is detached later. Each reader must go through finish_reader, since destroying a
// joinable std::thread ends the process.
std::shared_ptr<Reader> start_reader(const std::shared_ptr<RunLog>& log, int fd) {
  auto reader = std::make_shared<Reader>();
  reader->thread = std::thread([log, fd, reader] {
    collect_run_output(log, fd);
    reader->done = true;
  });
  return reader;
}

// A background process started by the command can inherit the pipe and keep it open after the
// shell exits. Waiting is therefore capped at two seconds per reader, so such a process cannot
// hold up the run's outcome.
void finish_reader(const std::shared_ptr<Reader>& reader) {
  const auto deadline = Steady::now() + std::chrono::seconds(2);
  while (!reader->done && Steady::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (reader->done) {
    reader->thread.join();
  } else {
    reader->thread.detach();  // it appends until its pipe closes
  }
}

RunOutcome run_shell(const std::shared_ptr<ScheduledTaskStore>& store, const RunJob& job) {
  const ScheduledTask& task = job.task;
  const std::string& id = job.execution.id;
  if (!task.shell) return failed_outcome("Shell task has no command.");
  const ShellSpec& shell_spec = *task.shell;
  std::string error;
  auto log = open_run_log(job.log_path, &error);
  if (!log) return failed_outcome(error);
  // From here on a failure is also written to the log, and its outcome carries the log's path.
  auto fail = [&](const std::string& message) { return fail_run_with_log_line(*log, job.log_path, message); };

  auto shell = terminal::resolve_user_shell(shell_spec.shell);
  if (!shell.ok()) return fail(shell.error());
  int err = 0;
  auto repo = canonical_path(task.repository_path, &err);
  if (!repo) return fail("Repository " + task.repository_path + " is unavailable: " + system_error_text(err));
  std::string cwd = *repo;
  const std::string requested(trim_unicode_white_space(shell_spec.working_directory.value_or("")));
  if (!requested.empty()) {
    if (requested.front() == '/') return fail("Working directory must be relative to the repository.");
    const std::string joined = join_path(*repo, requested);
    auto canonical = canonical_path(joined, &err);
    if (!canonical) return fail("Working directory " + joined + " is unavailable: " + system_error_text(err));
    // Checked on the resolved path, so both "../other" and a link that leads out of the repository
    // are refused.
    if (!path_inside(*canonical, *repo)) return fail("Working directory must stay inside the repository.");
    cwd = *canonical;
  }
  const EnvironmentMap env = build_run_environment(task, id, std::nullopt, shell_spec.environment);
  {
    // Written before the readers start, so these lines come ahead of all command output.
    std::lock_guard<std::mutex> guard(log->mutex);
    write_run_log_line(*log, "[quillmoret] task " + dump_json(Json(task.name)) + " execution " + id + " attempt " +
                                 std::to_string(job.execution.attempt));
    write_run_log_line(*log, "[quillmoret] " + shell.value() + " -lc " + shell_spec.command);
    write_run_log_line(*log, "[quillmoret] cwd " + cwd);
  }

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other children of this process; a stray copy of a write
  // end would delay end of file for the reader.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail("Failed to start " + shell.value() + ": " + system_error_text(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return fail("Failed to start " + shell.value() + ": " + system_error_text(e));
  }
  SpawnSpec spec;
  spec.program = shell.value();
  spec.argv = {shell.value(), "-lc", shell_spec.command};
  for (const auto& [k, v] : env) spec.env.push_back(k + "=" + v);
  spec.working_dir = cwd;
  spec.stdout_fd = out_pipe[1];
  spec.stderr_fd = err_pipe[1];
  int spawn_error = 0;
  // The parent's write ends are closed right after this, whether or not the spawn worked. While
  // they stayed open the readers would never see end of file.
  auto pid = spawn_process(spec, &spawn_error);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (!pid) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return fail("Failed to start " + shell.value() + ": " + system_error_text(spawn_error));
  }

  bool stop = false;
  {
    // Publishing the group and reading the cancel flag under one lock leaves no gap: an earlier
    // cancel is seen here, and whoever takes the lock later finds the group. A run no longer in
    // the running set is stopped too.
    std::lock_guard<std::mutex> guard(store->lock);
    auto it = store->running.find(id);
    if (it == store->running.end()) {
      stop = true;
    } else {
      it->second.process_group = *pid;
      stop = it->second.cancel_requested;
    }
  }
  // Both pipes are drained while the command runs; otherwise one that fills a pipe would block and
  // never exit.
  auto out_reader = start_reader(log, out_pipe[0]);
  auto err_reader = start_reader(log, err_pipe[0]);

  // Serves both as the mark that this run was cancelled and as the start of the grace period
  // before SIGKILL.
  std::optional<Steady::time_point> term_sent;
  auto send_term = [&] {
    signal_process_group(*pid, SIGTERM);
    term_sent = Steady::now();
  };
  if (stop) send_term();
  std::optional<std::string> wait_error;
  int status = 0;
  for (;;) {
    // Zeroed on each pass: when WNOHANG finds no exit, si_pid stays 0 and the comparison with the
    // pid fails.
    siginfo_t info{};
    // See the exit without reaping, so the group is never signalled after
    // its leader is gone.
    if (::waitid(P_PID, static_cast<id_t>(*pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      wait_error = system_error_text(errno);
      break;
    }
    if (info.si_pid == *pid) {
      {
        // Withdraws the group before the reaping below. Until waitpid runs, the unreaped leader
        // keeps its pid from being reused, so anyone signalling under the store lock cannot hit a
        // stranger's group.
        std::lock_guard<std::mutex> guard(store->lock);
        if (auto it = store->running.find(id); it != store->running.end()) it->second.process_group.reset();
      }
      while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (!term_sent) {
      bool requested_stop = false;
      {
        std::lock_guard<std::mutex> guard(store->lock);
        requested_stop = is_cancel_requested(*store, id);
      }
      if (requested_stop) send_term();
    } else if (Steady::now() - *term_sent >= std::chrono::seconds(2)) {
      // Repeated on each pass from two seconds after SIGTERM until the exit is seen.
      signal_process_group(*pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  finish_reader(out_reader);
  finish_reader(err_reader);

  RunOutcome outcome;
  if (wait_error) {
    outcome = failed_outcome("Failed to wait for command: " + *wait_error);
  } else if (term_sent) {
    // Tested before the exit status, so a command that catches SIGTERM and exits with 0 still
    // counts as cancelled.
    outcome = cancelled_outcome();
  } else if (WIFSIGNALED(status)) {
    outcome = failed_outcome("Command was terminated by signal " + std::to_string(WTERMSIG(status)) + ".");
  } else if (WEXITSTATUS(status) != 0) {
    outcome = failed_outcome("Command exited with status " + std::to_string(WEXITSTATUS(status)) + ".");
    outcome.exit_code = WEXITSTATUS(status);
  } else {
    outcome.status = ExecutionStatus::kCompleted;
    outcome.exit_code = 0;
  }
  {
    // The newline separates the closing line from output that did not end in one. If the log is
    // already truncated, both writes are dropped.
    std::lock_guard<std::mutex> guard(log->mutex);
    write_run_log(*log, "\n");
    write_run_log_line(*log, "[quillmoret] " + outcome.message.value_or("Command completed."));
  }
  return with_output_log_path(std::move(outcome), job.log_path);
}

}  // namespace

RunLog::~RunLog() {
  if (fd >= 0) ::close(fd);
}

std::shared_ptr<RunLog> open_run_log(const std::string& path, std::string* error) {
  const std::string dir = parent_path(path);
  std::string why;
  if (!ensure_private_dir(dir, &why)) {
    if (error) *error = "failed to create " + dir + ": " + why;
    return nullptr;
  }
  // An existing log at this path is emptied. O_NOFOLLOW makes the open fail if the last path
  // component is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = "failed to create log " + path + ": " + system_error_text(errno);
    return nullptr;
  }
  auto log = std::make_shared<RunLog>();
  log->fd = fd;
  return log;
}

// Hold the log's mutex when readers may be running. With limit 100 and 90 written, a 25-byte chunk
// has its first 10 bytes kept, then the marker is added and later writes are ignored. The marker
// is not counted, so the file can exceed the limit by its length. A chunk that fits exactly adds
// no marker; the next non-empty write does.
void write_run_log(RunLog& log, std::string_view bytes) {
  if (bytes.empty() || log.truncated) return;
  const uint64_t room = log.written < log.limit ? log.limit - log.written : 0;
  if (bytes.size() <= room) {
    if (write_all_fd(log.fd, bytes)) log.written += bytes.size();
    return;
  }
  write_all_fd(log.fd, bytes.substr(0, static_cast<size_t>(room)));
  write_all_fd(log.fd, kTruncatedMarker);
  log.written = log.limit;
  log.truncated = true;
}

void write_run_log_line(RunLog& log, std::string_view text) {
  write_run_log(log, text);
  write_run_log(log, "\n");
}

// Owns fd and closes it at end of file or on a read error. The mutex is taken per chunk, so stdout
// and stderr mix by chunk, not by line. Reading goes on after truncation, which keeps the command
// from blocking on a full pipe.
void collect_run_output(const std::shared_ptr<RunLog>& log, int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard<std::mutex> guard(log->mutex);
    write_run_log(*log, std::string_view(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
}

void signal_process_group(pid_t group, int signal) {
  // A group of 0 would make kill signal the server's own process group.
  if (group > 0) ::kill(-group, signal);
}

bool git_commit_exists(const std::string& repository, const std::string& revision) {
  // A leading dash would be read by git as an option.
  if (revision.empty() || revision.front() == '-') return false;
  // The ^{commit} suffix follows a tag to its commit and fails for objects that do not lead to
  // one.
  return run_git(repository, {"rev-parse", "--verify", "--quiet", revision + "^{commit}"}).ok;
}

RunOutcome fail_run_with_log_line(RunLog& log, const std::string& log_path, const std::string& message) {
  log_line_locked(log, message);
  return with_output_log_path(failed_outcome(message), log_path);
}

bool evaluate_condition(const Condition& c, const std::string& repository_path) {
  switch (c.kind) {
    case ConditionKind::kNone: return true;
    case ConditionKind::kBranchEquals: {
      const std::string want(trim_unicode_white_space(c.branch));
      const GitOutcome head = run_git(repository_path, {"rev-parse", "--abbrev-ref", "HEAD"});
      // A git failure yields an empty name, which never matches, even when the wanted branch is
      // empty. On a detached checkout git prints HEAD instead of a branch name.
      const std::string branch = head.ok ? std::string(trim_unicode_white_space(head.output)) : std::string();
      return !branch.empty() && branch == want;
    }
    case ConditionKind::kFileExists: {
      const std::string path(trim_unicode_white_space(c.path));
      if (path.empty()) return false;
      const std::string full = path.front() == '/' ? path : join_path(repository_path, path);
      struct stat st;
      return ::stat(full.c_str(), &st) == 0;
    }
    case ConditionKind::kEnvVarEquals: {
      // A key with an embedded NUL would be cut short by c_str() and look up a different variable.
      // An unset variable fails the test even when the wanted value is empty.
      const char* value = c.key.find('\0') == std::string::npos ? std::getenv(c.key.c_str()) : nullptr;
      if (!value || to_valid_utf8(value) != value) return false;
      return c.value == value;
    }
    case ConditionKind::kAll:
      // Stops at the first failure; an empty list holds.
      for (const Condition& sub : c.conditions) {
        if (!evaluate_condition(sub, repository_path)) return false;
      }
      return true;
    case ConditionKind::kAny:
      // Stops at the first success; an empty list does not hold.
      for (const Condition& sub : c.conditions) {
        if (evaluate_condition(sub, repository_path)) return true;
      }
      return false;
  }
  return false;
}

// Layers are applied in order and later ones win: the server's own environment, the computed PATH,
// the run's variables, then extra. Entries in extra can therefore replace any of the earlier ones,
// PATH included.
EnvironmentMap build_run_environment(const ScheduledTask& task, const std::string& execution_id,
                                     const std::optional<std::string>& worktree_path,
                                     const std::map<std::string, std::string>& extra) {
  EnvironmentMap env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env[to_valid_utf8(entry.substr(0, eq))] = to_valid_utf8(entry.substr(eq + 1));
  }
  env.erase("QUILLMORET_TERMINAL_ID");
  const std::string login_path = extend_login_path();
  std::string path = login_path;
  if (auto home = env_nonempty("HOME")) {
    const std::string private_bin = *home + "/.quillmoret/bin";
    bool present = false;
    size_t start = 0;
    // Walks the colon-separated entries and compares whole ones, so a directory that merely starts
    // with the private path does not count. The <= lets an empty last entry be visited too.
    while (start <= login_path.size()) {
      size_t end = login_path.find(':', start);
      if (end == std::string::npos) end = login_path.size();
      present |= login_path.compare(start, end - start, private_bin) == 0 && end - start == private_bin.size();
      start = end + 1;
    }
    if (!present) path = private_bin + ":" + login_path;
  }
  env["PATH"] = path;
  if (auto socket = env_nonempty("QUILLMORET_DAEMON_SOCKET_PATH")) env["QUILLMORET_SOCKET_PATH"] = *socket;
  env["QUILLMORET_REMOTE"] = "1";
  env["TERM_PROGRAM"] = "DEV";
  env["QUILLMORET_WORKTREE_PATH"] = worktree_path.value_or(task.repository_path);
  env["QUILLMORET_SCHEDULED_TASK_ID"] = task.id;
  env["QUILLMORET_SCHEDULED_TASK_NAME"] = task.name;
  env["QUILLMORET_SCHEDULED_EXECUTION_ID"] = execution_id;
  for (const auto& [k, v] : extra) {
    // Such entries cannot be expressed as a KEY=value C string, so they are left out without an
    // error.
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos) {
      continue;
    }
    env[k] = v;
  }
  return env;
}

RunOutcome launch_agent_execution(const std::shared_ptr<ScheduledTaskStore>&, const RunJob&) {
  return failed_outcome("Agent runs are not part of this build of the server.");
}

// Call without the store lock, which is taken here twice for short steps and is free while the
// condition, launcher or command runs. Each branch ends in finish_scheduled_execution. An unmet
// condition is reported as skipped even if a cancel is pending.
void run_scheduled_execution(const std::shared_ptr<ScheduledTaskStore>& store, const RunJob& job,
                             const AgentLauncher& launch_agent) {
  RunOutcome outcome;
  bool cancelled = false;
  if (!evaluate_condition(job.task.condition, job.task.repository_path)) {
    outcome.status = ExecutionStatus::kSkipped;
    outcome.message = "Condition not met.";
  } else {
    {
      // Checked after the condition, which may run git, so a cancel that arrived meanwhile stops
      // the run before anything is started.
      std::lock_guard<std::mutex> guard(store->lock);
      cancelled = is_cancel_requested(*store, job.execution.id);
    }
    if (cancelled) {
      outcome = cancelled_outcome();
    } else if (job.task.kind == TaskKind::kAgentLaunch) {
      outcome = launch_agent(store, job);
    } else {
      outcome = run_shell(store, job);
    }
  }
  std::lock_guard<std::mutex> guard(store->lock);
  finish_scheduled_execution(*store, job.execution.id, std::move(outcome));
}

}  // namespace qm::scheduled_tasks
