/*
 * Signals process groups and polls until they are gone. The stopping functions climb the same
 * ladder, SIGTERM, a grace period, SIGKILL and a second grace period, but differ in who waits: the
 * caller, a detached thread, or a caller that also reaps its direct child. Liveness combines a
 * signal 0 probe with a scan of /proc, so a group made up only of zombies counts as ended.
 */
#include "agent_session/process_group.h"

#include <signal.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <cerrno>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"

namespace qm::agent_session {

namespace {

constexpr std::chrono::milliseconds kPoll{10};

template <typename Done>
bool poll_until(std::chrono::milliseconds limit, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The condition is tested before the deadline, so a limit of zero still gets one check and the
    // last sleep is followed by another.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

// Reaps the child when it has exited; true once it is gone.
bool reap_if_exited(pid_t& child) {
  if (child <= 0) return true;
  int status = 0;
  pid_t r = ::waitpid(child, &status, WNOHANG);
  // ECHILD means there is nothing left to wait for, so it counts as gone. Clearing the id keeps
  // later steps from signalling a number the system may have reused.
  if (r == child || (r < 0 && errno == ECHILD)) {
    child = 0;
    return true;
  }
  return false;
}

// Zombies still answer signal 0 until somebody reaps them, which a provider's
// orphans wait for at the hands of whoever adopted them; they count as gone.
bool group_has_running_member(pid_t group) {
  DIR* proc = ::opendir("/proc");
  // Without /proc, the answer stays with the signal 0 probe, which has already found the group.
  if (!proc) return true;
  bool found = false;
  char buffer[512];
  while (!found) {
    dirent* entry = ::readdir(proc);
    if (!entry) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + entry->d_name + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) continue;
    std::string_view stat(buffer, static_cast<size_t>(n));
    // A process name may itself contain spaces and ')', so parsing starts after the last one. "812
    // (a) b) S 1 800" yields state S, parent 1 and group 800.
    size_t close = stat.rfind(')');
    if (close == std::string_view::npos) continue;
    // After the name: state, ppid, pgrp.
    unsigned long long ppid = 0, pgrp = 0;
    char state = 0;
    std::string rest(stat.substr(close + 1));
    if (std::sscanf(rest.c_str(), " %c %llu %llu", &state, &ppid, &pgrp) != 3) continue;
    if (static_cast<pid_t>(pgrp) == group && state != 'Z' && state != 'X') found = true;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::chrono::milliseconds term_grace() {
  return test_duration_setting("QUILLMORET_TEST_TERM_GRACE_MS").value_or(kTermGrace);
}

bool process_group_alive(pid_t group) {
  // Negating 1 would address every process the caller may signal, and 0 means the caller's own
  // group.
  if (group < 2) return false;
  if (::kill(-group, 0) != 0 && errno != EPERM) return false;
  return group_has_running_member(group);
}

MaybeError signal_process_group(pid_t group, int sig) {
  if (group < 2) return std::string(kInvalidGroup);
  if (::kill(-group, sig) == 0 || errno == ESRCH) return std::nullopt;
  return os_error_text(errno);
}

bool wait_process_group_gone(pid_t group, std::chrono::milliseconds limit) {
  return poll_until(limit, [&] { return !process_group_alive(group); });
}

bool wait_child_or_group_exit(pid_t& child, pid_t group, std::chrono::milliseconds limit) {
  return poll_until(limit, [&] { return reap_if_exited(child) && !process_group_alive(group); });
}

MaybeError terminate_process_group(pid_t group) {
  if (auto error = signal_process_group(group, SIGTERM)) return error;
  if (wait_process_group_gone(group, term_grace())) return std::nullopt;
  if (auto error = signal_process_group(group, SIGKILL)) return error;
  if (wait_process_group_gone(group, kKillGrace)) return std::nullopt;
  return std::string(kGroupSurvivedKill);
}

MaybeError stop_process_group_async(pid_t group) {
  if (auto error = signal_process_group(group, SIGTERM)) return error;
  try {
    std::thread([group, grace = term_grace()] {
      if (wait_process_group_gone(group, grace)) return;
      (void)signal_process_group(group, SIGKILL);
      (void)wait_process_group_gone(group, kKillGrace);
    }).detach();
  } catch (const std::system_error&) {
    // Without the escalation thread the SIGTERM already sent still stands.
    log_line("could not start the process group escalation thread");
  }
  return std::nullopt;
}

void stop_child_and_group(pid_t child, pid_t group) {
  (void)signal_process_group(group, SIGTERM);
  if (wait_child_or_group_exit(child, group, term_grace())) return;
  (void)signal_process_group(group, SIGKILL);
  if (wait_child_or_group_exit(child, group, kKillGrace)) return;
  // The waits clear this local copy of `child` once it is reaped, so a positive value here means
  // it still needs a reaper.
  if (child > 0) {
    ::kill(child, SIGKILL);
    reap_child_in_background(child);
  }
}

void join_thread_briefly(WatchedThread& watched) {
  if (!watched.thread.joinable()) return;
  // std::thread has no timed join, so the flag is polled instead. One of the two branches must
  // run, because destroying a joinable thread ends the program.
  if (poll_until(kTermGrace, [&] { return watched.finished->load(); })) {
    watched.thread.join();
  } else {
    watched.thread.detach();
  }
}

}  // namespace qm::agent_session
