/*
 * Finds a healthy browser host on a socket path, or starts one as a detached child.
 * ensure_browser_host probes first, starts a host only when the socket accepts no connection, and
 * records success in a process-wide map guarded by one mutex. The map holds the identity of the
 * socket file, which browser_host_known_healthy compares with the file on disk to spare its
 * callers a probe. From the start and ensure functions an empty optional means success and a text
 * is the reason for failure.
 */
#include "browser_remote/host_start.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "browser_host/host_service.h"
#include "browser_remote/host_client.h"
#include "browser_remote/paths.h"
#include "wire/unix_socket.h"

namespace qm::browser {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kHostStartWait = 10s;
constexpr auto kHostPollInterval = 50ms;

bool probe_succeeds(const std::string& socket_path) {
  return std::holds_alternative<Json>(probe_browser_host(socket_path));
}

struct SocketIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  timespec changed{};
  bool operator==(const SocketIdentity& other) const {
    // An inode number can be reused once the old file is unlinked, so device and inode alone could
    // match a restarted host's new socket; the change time tells them apart. A chmod of the same
    // file changes it too, which merely costs one more probe.
    return device == other.device && inode == other.inode && changed.tv_sec == other.changed.tv_sec &&
           changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<SocketIdentity> socket_identity(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return SocketIdentity{st.st_dev, st.st_ino, st.st_ctim};
}

std::mutex& healthy_lock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, SocketIdentity>& healthy_sockets() {
  // Allocated once and not deleted, so detached threads can still use the map while the process
  // exits.
  static auto* sockets = new std::map<std::string, SocketIdentity>();
  return *sockets;
}

void remember_healthy(const std::string& socket_path) {
  // The file is looked up before the lock is taken, so no file access happens under it. If the
  // socket has vanished by now, the entry is erased.
  auto identity = socket_identity(socket_path);
  std::lock_guard<std::mutex> lock(healthy_lock());
  if (identity) healthy_sockets()[socket_path] = *identity;
  else healthy_sockets().erase(socket_path);
}

}  // namespace

std::optional<SelfExecutable> self_executable(std::string* error) {
  char link[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", link, PATH_MAX);
  if (n <= 0) {
    *error = os_error_text(n < 0 ? errno : ENOENT);
    return std::nullopt;
  }
  std::string found(link, static_cast<size_t>(n));
  struct stat st {};
  // When a running /opt/q is removed, the link reads "/opt/q (deleted)" and stat fails, so argv0
  // becomes /opt/q. A file really named that way passes stat and keeps its full name.
  if (::stat(found.c_str(), &st) == 0) return SelfExecutable{found, found};
  constexpr std::string_view kDeleted = " (deleted)";
  if (found.ends_with(kDeleted)) found.resize(found.size() - kDeleted.size());
  return SelfExecutable{"/proc/self/exe", found};
}

std::optional<std::string> start_browser_host(const std::string& socket_path) {
  const std::string home = browser_home_dir();
  if (auto failed = ensure_browser_state_dir(home)) return failed;
  const std::string log_path = join_path(home, "host.log");
  ScopedFd log(::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log.ok()) return os_error_text(errno);
  std::string error;
  auto self = self_executable(&error);
  if (!self) return error;

  SpawnSpec spec;
  spec.program = self->program;
  spec.argv = {self->argv0, "browser-host", "--socket", socket_path};
  spec.env = environment_with({});
  spec.stderr_fd = log.get();
  spec.detached = true;  // detach_child_pre_exec in the child
  int e = 0;
  const auto started = spawn_process(spec, &e);
  if (!started) return "Cannot start browser host: " + os_error_text(e);
  const pid_t pid = *started;
  // The child holds its own copy of the descriptor, so the parent's can go before the wait.
  log.reset();

  // The socket decides, not the child: when another daemon's host won the
  // start, ours exits and the winner answers.
  const auto deadline = Clock::now() + kHostStartWait;
  bool child_running = true;
  for (;;) {
    if (probe_succeeds(socket_path)) break;
    if (child_running) {
      int status = 0;
      pid_t r;
      do {
        r = ::waitpid(pid, &status, WNOHANG);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return os_error_text(errno);
      // Once reaped, the pid must not be waited for again: waitpid would fail with ECHILD and end
      // the wait early. Exit status 0 earns an immediate second probe; otherwise polling goes on
      // to the deadline, since another daemon's host may still be coming up.
      if (r == pid) {
        child_running = false;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && probe_succeeds(socket_path)) break;
      }
    }
    if (Clock::now() >= deadline) {
      // A host still starting is left to run, but never as a zombie.
      if (child_running) reap_child_in_background(pid);
      return "Browser host did not become ready; inspect " + log_path;
    }
    std::this_thread::sleep_for(kHostPollInterval);
  }
  if (child_running) reap_child_in_background(pid);
  return std::nullopt;
}

bool browser_host_known_healthy(const std::string& socket_path) {
  auto identity = socket_identity(socket_path);
  std::lock_guard<std::mutex> lock(healthy_lock());
  auto it = healthy_sockets().find(socket_path);
  return identity && it != healthy_sockets().end() && it->second == *identity;
}

void forget_browser_host(const std::string& socket_path) {
  std::lock_guard<std::mutex> lock(healthy_lock());
  healthy_sockets().erase(socket_path);
}

std::optional<std::string> ensure_browser_host(const std::string& socket_path) {
  // Dropped first, so that the failure returns below leave no old entry behind.
  forget_browser_host(socket_path);
  auto probed = probe_browser_host(socket_path);
  if (std::holds_alternative<Json>(probed)) {
    remember_healthy(socket_path);
    return std::nullopt;
  }
  if (socket_accepts_connections(socket_path)) {
    // A host that answered with another protocol did answer: say so, since
    // the user's next step differs.
    if (std::get<std::string>(probed) == kIncompatibleBrowserHostText) return std::string(kIncompatibleBrowserHostText);
    return std::string(
        "The browser host is running but did not answer its health probe; its sessions were preserved");
  }
  auto failed = start_browser_host(socket_path);
  if (!failed) remember_healthy(socket_path);
  return failed;
}

}  // namespace qm::browser
