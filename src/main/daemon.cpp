#include "main/daemon.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "artifact_outbox/delivery.h"
#include "device/device_bridge.h"
#include "cloud_bridge/relay/spawn.h"
#include "main/client_registry.h"
#include "main/connection.h"
#include "wire/handshake.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "main/probe.h"
#include "wire/frame.h"
#include "wire/rpc.h"
#include "main/notifications.h"
#include "dispatch/server_state.h"
#include "dispatch/admin_methods.h"
#include "base/scoped_fd.h"
#include "watcher/file_watcher.h"
#include "scheduled_tasks/runner.h"
#include "scheduled_tasks/scheduler.h"
#include "scheduled_tasks/store.h"
#include "scheduled_tasks/terminal.h"
#include "remote_dev_cli/shims.h"

namespace qm {

namespace {

constexpr off_t kLogRotateBytes = 1048576;


bool has_parent(const std::string& path) { return path.find('/') != std::string::npos; }

// The runtime folder: created (0700) with missing parents; folders that
// already exist are left exactly as they are.
// The thread that forgets chat runs a day after they completed.
void start_chat_reclaimer(std::shared_ptr<agent_session::AgentRegistry> registry) {
  try {
    std::thread(agent_session::reclaim_chat_replay_buffers, std::move(registry)).detach();
  } catch (const std::system_error&) {
    log_line("chat replay reclaimer not started: the thread could not be created");
  }
}

// A bridge started now releases the device sessions and boots that an
// earlier one left behind; nothing starts while the lease record is empty.
void start_device_resume(const std::shared_ptr<ServerState>& state) {
  if (!device::device_releases_pending()) return;
  log_line("device releases: starting the device bridge for what an earlier one left");
  try {
    std::thread(device::resume_device_releases,
                std::shared_ptr<device::DeviceBridgeSlot>(state, &state->device_bridge)).detach();
  } catch (const std::system_error&) {
    log_line("device releases: not started: the thread could not be created");
  }
}

// The "artifact-outbox" thread: delivers held items once their app is back.
void start_outbox_delivery(const std::shared_ptr<ServerState>& state) {
  try {
    std::thread([state] {
      set_current_thread_name("artifact-outbox");
      const auto wait = artifact_outbox::control_wait_for_tests().value_or(artifact_outbox::kDeliveryWait);
      artifact_outbox::deliver_outbox_loop(
          *state->artifact_outbox_state,
          terminal_control::ControlRoute{state->pending_terminal_controls, state->sink_lock,
                                         state->terminal_control_sink},
          wait);
    }).detach();
  } catch (const std::system_error& e) {
    log_line("artifact outbox: cannot start delivery: " + system_error_text(e.code().value()));
  }
}

// What a start made itself, so that a refused start takes it away again, and
// the standard error the program was started with, which hears the reason.
struct StartTrace {
  int start_stderr = -1;
  std::string created_log;   // daemon.log, when this start created it
  std::string created_lock;  // the lock file, when this start created it and holds it
  ScopedFd lock;             // open until the files are removed, so no other start takes it meanwhile
  std::string bound_socket;  // the socket file this start bound
  dev_t socket_dev = 0;
  ino_t socket_ino = 0;

  // Removes what this start created, newest first. A socket is removed only
  // while it is still the one bound here.
  void remove_created() {
    struct stat st;
    if (!bound_socket.empty() && ::lstat(bound_socket.c_str(), &st) == 0 && st.st_dev == socket_dev &&
        st.st_ino == socket_ino) {
      ::unlink(bound_socket.c_str());
    }
    if (!created_log.empty()) ::unlink(created_log.c_str());
    if (!created_lock.empty()) ::unlink(created_lock.c_str());
  }

  bool stderr_is_start_stderr() const {
    struct stat now, start;
    return ::fstat(STDERR_FILENO, &now) == 0 && ::fstat(start_stderr, &start) == 0 && now.st_dev == start.st_dev &&
           now.st_ino == start.st_ino;
  }
};

// Opens `path` for appending; creates it (0600) only when `may_create`, and
// then tells whether it did.
int open_append(const std::string& path, bool may_create, bool* created) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd >= 0 || errno != ENOENT || !may_create) return fd;
  fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    *created = true;
    return fd;
  }
  return errno == EEXIST ? ::open(path.c_str(), flags) : -1;
}

// Sends standard error to daemon.log. Only the lock holder rotates an
// over-long log and creates a missing one: a refused start never moves the
// running daemon's log away and leaves no log of its own behind.
void redirect_stderr_to_log(const std::string& runtime_dir, bool holds_lock, StartTrace* trace) {
  const std::string log_path = join_path(runtime_dir, "daemon.log");
  if (holds_lock) {
    struct stat st;
    if (::stat(log_path.c_str(), &st) == 0 && st.st_size > kLogRotateBytes) {
      ::rename(log_path.c_str(), join_path(runtime_dir, "daemon.log.old").c_str());
    }
  }
  bool created = false;
  int fd = open_append(log_path, holds_lock, &created);
  if (fd < 0) return;
  if (created) trace->created_log = log_path;
  ::fchmod(fd, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// Writes of state files that were killed half-way leave their temporary
// files behind; those of a minute ago or older are no one's any more.
void remove_leftover_temp_files() {
  size_t removed = 0;
  for (const std::string& dir : {quillmoret_state_dir(), scheduled_tasks::resolve_scheduled_tasks_dir()}) {
    removed += remove_stale_atomic_temp_files(dir, 3, 60);
  }
  if (removed > 0) log_line("removed " + std::to_string(removed) + " leftover temporary file(s) of interrupted writes");
}

void raise_open_files() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  raise_open_file_limit(lim.rlim_cur, lim.rlim_max, lim.rlim_max == RLIM_INFINITY, [&](unsigned long long v) {
    rlimit next = lim;
    next.rlim_cur = static_cast<rlim_t>(v);
    return ::setrlimit(RLIMIT_NOFILE, &next) == 0;
  });
}

std::string canonical_or(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  return path;
}

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string octal_mode(mode_t mode) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0o%o", static_cast<unsigned>(mode));
  return buf;
}

// Binds and listens under a umask that leaves the socket owner-only from the
// moment it appears. Start-up is still single-threaded here, so changing the
// process umask briefly is safe.
int bind_listener(const std::string& path, int* errnum) {
  sockaddr_un addr{};
  if (!unix_socket_address(path, &addr, errnum)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *errnum = errno;
    return -1;
  }
  mode_t old_mask = ::umask(0177);
  int r = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old_mask);
  if (r != 0 || ::listen(fd, SOMAXCONN) != 0) {
    *errnum = r != 0 ? bind_errno : errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

[[noreturn]] void accept_forever(int listen_fd, const ConnectionServices& services) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      log_line("Failed to accept daemon client: " + os_error_text(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    spawn_client_connection(fd, services);
  }
}

// Loads the scheduled-task store, then starts the "scheduled-tasks" thread.
void start_scheduled_tasks(const ServerState& state) {
  const std::shared_ptr<scheduled_tasks::ScheduledTaskStore> store = state.scheduled_task_store;
  {
    std::lock_guard<std::mutex> guard(store->lock);
    scheduled_tasks::load_scheduled_task_store(*store);
  }
  const auto launch_agent = scheduled_tasks::agent_launcher({state.agents, state.terminals, store});
  try {
    std::thread([store, wake = store->wake, launch_agent] {
      set_current_thread_name("scheduled-tasks");
      scheduled_tasks::run_scheduler_loop(store, wake, [store, launch_agent](const scheduled_tasks::RunJob& job) {
        scheduled_tasks::run_scheduled_execution(store, job, launch_agent);
      });
    }).detach();
  } catch (const std::system_error& e) {
    log_line("scheduled tasks: failed to start scheduler thread: " + system_error_text(e.code().value()));
  }
}

}  // namespace

bool path_is_under(const std::string& path, const std::string& home) {
  auto p = components(path);
  auto h = components(home);
  if (h.size() > p.size()) return false;
  for (size_t i = 0; i < h.size(); ++i) {
    if (p[i] != h[i]) return false;
  }
  return true;
}

namespace {

// The start-up steps up to the accept loop; see run_daemon.
std::optional<std::string> start_daemon(const std::string& socket_path, StartTrace& trace) {
  const bool ready_signal = take_ready_signal();
  const bool parent_given = has_parent(socket_path);
  const std::string runtime_dir = parent_given ? parent_path(socket_path) : ".";
  // Whoever can write the socket's folder can move the socket aside and
  // bind an impostor in its place.
  if (auto refused = prepare_socket_folder(runtime_dir)) return refused;

  // The lock comes before the log rotation: a second start must not move the
  // log of the daemon that holds it.
  const std::string lock_path = parent_given ? join_path(runtime_dir, "quillmoret-dev-server.lock")
                                             : std::string("quillmoret-dev-server.lock");
  bool created_lock = false;
  ScopedFd& lock = trace.lock;
  lock = ScopedFd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  if (lock.get() < 0 && errno == ENOENT) {
    lock = ScopedFd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() >= 0) {
      created_lock = true;
    } else if (errno == EEXIST) {
      lock = ScopedFd(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    }
  }
  if (lock.get() < 0) {
    int e = errno;
    redirect_stderr_to_log(runtime_dir, false, &trace);
    return "Failed to open daemon lock " + lock_path + ": " + os_error_text(e);
  }
  ::fchmod(lock.get(), 0600);
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    redirect_stderr_to_log(runtime_dir, false, &trace);
    if (e == EWOULDBLOCK) return std::string(kLockHeldPrefix) + lock_path;
    return "Failed to lock daemon runtime " + lock_path + ": " + os_error_text(e);
  }
  // Removed again only by the holder: a file another start has locked is
  // never taken away under it.
  if (created_lock) trace.created_lock = lock_path;
  redirect_stderr_to_log(runtime_dir, true, &trace);
  rotate_log_file_above(join_path(runtime_dir, "daemon.log"), join_path(runtime_dir, "daemon.log.old"),
                        kLogRotateBytes);
  while (::ftruncate(lock.get(), 0) != 0 && errno == EINTR) {
  }
  const std::string content = "pid=" + std::to_string(::getpid()) + " version=" + kServerVersion + "\n";
  ssize_t written = ::pwrite(lock.get(), content.data(), content.size(), 0);
  (void)written;
  remove_leftover_temp_files();
  raise_open_files();
  ::setenv("QUILLMORET_DAEMON_SOCKET_PATH", socket_path.c_str(), 1);

  struct stat st;
  if (::stat(socket_path.c_str(), &st) == 0) {
    std::string probe_error;
    if (probe_daemon(socket_path, 3, &probe_error)) return std::nullopt;
    if (socket_accepts_connections(socket_path)) {
      return "Existing daemon socket " + socket_path + " accepts connections but failed health probe: " +
             probe_error + ". Restart the remote server to replace the daemon.";
    }
    if (auto refused = remove_stale_socket(socket_path)) return refused;
    log_line("removing stale socket " + socket_path + " (no daemon answering)");
  }

  int bind_errno = 0;
  ScopedFd listener(bind_listener(socket_path, &bind_errno));
  if (listener.get() < 0) return "Failed to bind daemon socket " + socket_path + ": " + os_error_text(bind_errno);
  if (::lstat(socket_path.c_str(), &st) == 0) {
    trace.bound_socket = socket_path;
    trace.socket_dev = st.st_dev;
    trace.socket_ino = st.st_ino;
  }
  if (::chmod(socket_path.c_str(), 0600) != 0) return "Failed to set socket permissions: " + os_error_text(errno);
  if (::stat(socket_path.c_str(), &st) != 0) return "Failed to stat socket: " + os_error_text(errno);
  if ((st.st_mode & 0777) != 0600) {
    return "Socket " + socket_path + " has mode " + octal_mode(st.st_mode & 0777) +
           ", expected 0o600 — refusing to start a multi-user-readable daemon (it would weaken the trust boundary)";
  }
  const char* home = std::getenv("HOME");
  if (home && to_valid_utf8(home) == home) {
    const std::string resolved_home = canonical_or(home);
    const std::string resolved_socket = canonical_or(socket_path);
    if (!path_is_under(resolved_socket, resolved_home)) {
      return "Socket " + resolved_socket + " is not under $HOME (" + resolved_home +
             "); refusing to start a daemon outside the per-user boundary";
    }
  }

  // Children and handlers see the absolute socket path once the working
  // folder is the home folder.
  if (!socket_path.empty() && socket_path[0] != '/') {
    ::setenv("QUILLMORET_DAEMON_SOCKET_PATH", canonical_or(socket_path).c_str(), 1);
  }
  enter_home_folder();

  const char* running_tests = std::getenv("QUILLMORET_RUNNING_TESTS");
  if (!(running_tests && std::strcmp(running_tests, "1") == 0)) {
    dev::install_host_dev_cli();
  }

  ConnectionServices services;
  services.state = new_server_state();
  services.tokens = std::shared_ptr<SessionTokenRegistry>(new_session_token_registry());
  services.state->started_at = std::chrono::system_clock::now();
  services.clients = new_client_registry();
  const NotificationSinks sinks = daemon_notification_sinks(services.clients, services.state);
  install_notification_sinks(*services.state, sinks);
  // An idle shutdown re-checks the connected clients just before it exits.
  set_connected_client_counter([clients = services.clients] { return clients->connected_client_count(); });
  watcher::start_watcher(*services.state->file_watcher, sinks.fs_changed);
  cloud_bridge::spawn_relay_threads(services.state->cloud_bridge_state);

  start_chat_reclaimer(services.state->agents);

  start_outbox_delivery(services.state);
  start_device_resume(services.state);
  start_scheduled_tasks(*services.state);

  log_line(std::string("quillmoret-dev-server v") + kServerVersion + " ready (daemon pid=" +
           std::to_string(::getpid()) + " socket=" + socket_path + ")");
  lock.release();  // held for the life of the process
  // Ready: whoever started the daemon stops listening for its reason here.
  ::close(trace.start_stderr);
  trace.start_stderr = -1;
  if (ready_signal) signal_ready();
  accept_forever(listener.release(), services);
}

}  // namespace

std::optional<std::string> run_daemon(const std::string& socket_path) {
  StartTrace trace;
  trace.start_stderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  std::optional<std::string> failed = start_daemon(socket_path, trace);
  trace.remove_created();
  if (failed) {
    // The reason goes to the terminal (or the starting proxy) that started
    // the program, and to the log when standard error went there.
    if (trace.start_stderr < 0 || !trace.stderr_is_start_stderr()) {
      write_all(STDERR_FILENO, "quillmoret-dev-server error: " + *failed + "\n");
    }
    if (trace.start_stderr >= 0) write_all(trace.start_stderr, "Error: " + *failed + "\n");
  }
  if (trace.start_stderr >= 0) ::close(trace.start_stderr);
  return failed;
}

}  // namespace qm
