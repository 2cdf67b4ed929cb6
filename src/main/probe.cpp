#include "main/probe.h"

#include <fcntl.h>
#include <poll.h>
#include <limits.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "wire/frame.h"
#include "wire/handshake.h"
#include "base/process.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "main/daemon.h"

namespace qm {

namespace {

void set_socket_timeouts(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::optional<std::string> current_executable_path(std::string* error) {
  char link[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
  if (n < 0) {
    *error = os_error_text(errno);
    return std::nullopt;
  }
  link[n] = '\0';
  char resolved[PATH_MAX];
  if (!::realpath(link, resolved)) {
    *error = os_error_text(errno);
    return std::nullopt;
  }
  return std::string(resolved);
}

// What a starting daemon writes on its first standard error: nothing when
// it comes up, "Error: {}" when it refuses to start. The pipe ends when the
// daemon is ready or gone.
class StartReport {
 public:
  ~StartReport() {
    if (fd_ >= 0) ::close(fd_);
  }
  void adopt(int fd) {
    fd_ = fd;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  // Reads what has arrived; true once the pipe has ended.
  bool drain() {
    char buf[4096];
    while (fd_ >= 0) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;  // nothing more yet
      if (n == 0) {
        ::close(fd_);
        fd_ = -1;
        break;
      }
      if (said_.size() < 65536) said_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // The reason of the last "Error: " line, if the daemon gave one.
  std::optional<std::string> refusal() const {
    std::optional<std::string> reason;
    for (std::string_view line : split_on(said_, '\n')) {
      if (line.rfind("Error: ", 0) == 0) reason = std::string(line.substr(7));
    }
    return reason;
  }

 private:
  int fd_ = -1;
  std::string said_;
};

// Starts `exe daemon --socket <path>` in a new session with SIGHUP ignored;
// its first standard error is a pipe read by `report`, its standard output
// `ready_fd` (-1: /dev/null), which it closes once it listens (see
// take_ready_signal).
std::optional<std::string> spawn_detached_daemon(const std::string& exe, const std::string& socket_path,
                                                 StartReport& report, pid_t* pid, int ready_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "Failed to spawn daemon: " + os_error_text(errno);
  ScopedFd write_end(fds[1]);
  report.adopt(fds[0]);
  SpawnSpec spec;
  spec.program = exe;
  spec.argv = {exe, "daemon", "--socket", socket_path};
  spec.env = ready_fd < 0 ? environment_with({}) : environment_with({{kReadySignalVariable, "1"}});
  spec.stdout_fd = ready_fd;
  spec.stderr_fd = write_end.get();
  spec.detached = true;
  int spawn_errno = 0;
  auto started = spawn_process(spec, &spawn_errno);
  if (!started) return "Failed to spawn daemon: " + os_error_text(spawn_errno);
  *pid = *started;
  return std::nullopt;
}

// Waits until `ready_fd` ends (every copy of its write end is closed) or
// `until` passes. Gives false once it has ended.
bool wait_for_ready_signal(int ready_fd, std::chrono::steady_clock::time_point until) {
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd p{ready_fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0;
    char discard[512];
    ssize_t n = ::read(ready_fd, discard, sizeof discard);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return false;
  }
}

}  // namespace

bool take_ready_signal() {
  const char* value = std::getenv(kReadySignalVariable);
  const bool given = value && std::strcmp(value, "1") == 0;
  ::unsetenv(kReadySignalVariable);
  return given;
}

void signal_ready() {
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(STDOUT_FILENO);
    return;
  }
  ::dup2(null_fd, STDOUT_FILENO);
  ::close(null_fd);
}

std::optional<Json> probe_daemon(const std::string& socket_path, int timeout_seconds, std::string* error) {
  int e = 0;
  ScopedFd conn(connect_unix_socket(socket_path, &e));
  if (conn.get() < 0) {
    *error = "Failed to connect to daemon " + socket_path + ": " + os_error_text(e);
    return std::nullopt;
  }
  set_socket_timeouts(conn.get(), timeout_seconds);

  IoError io;
  if (!write_frame(conn.get(), write_transport_hello("quillmoret-probe", std::nullopt), &io)) {
    *error = "Failed to send probe handshake: " + io.text;
    return std::nullopt;
  }
  FrameReadResult frame = read_frame(conn.get());
  if (auto* err = std::get_if<IoError>(&frame)) {
    *error = "Failed to read probe handshake ack: " + err->text;
    return std::nullopt;
  }
  if (std::holds_alternative<EndOfStream>(frame)) {
    *error = "Daemon closed before probe handshake ack";
    return std::nullopt;
  }
  std::string parse_error;
  auto ack = parse_json_strict(std::get<std::string>(frame), &parse_error);
  if (!ack) {
    *error = "Failed to decode probe handshake ack: " + parse_error;
    return std::nullopt;
  }
  const Json* transport = ack->is_object() ? json_member(*ack, "transport") : nullptr;
  if (!transport || !transport->is_string() || transport->get<std::string>() != kTransportName) {
    *error = "Daemon probe received invalid transport ack";
    return std::nullopt;
  }
  const Json* version = json_member(*ack, "version");
  if (!version || !version->is_number_unsigned() || version->get<uint64_t>() != kTransportVersion) {
    *error = "Daemon probe received mismatched transport version";
    return std::nullopt;
  }

  const std::string request = R"({"id":1,"jsonrpc":"2.0","method":"session/info","params":{}})";
  if (!write_frame(conn.get(), request, &io)) {
    *error = "Failed to send probe session/info request: " + io.text;
    return std::nullopt;
  }
  frame = read_frame(conn.get());
  if (auto* err = std::get_if<IoError>(&frame)) {
    *error = "Failed to read probe session/info response: " + err->text;
    return std::nullopt;
  }
  if (std::holds_alternative<EndOfStream>(frame)) {
    *error = "Daemon closed before probe session/info response";
    return std::nullopt;
  }
  auto response = parse_json_strict(std::get<std::string>(frame), &parse_error);
  if (!response) {
    *error = "Failed to decode probe session/info response: " + parse_error;
    return std::nullopt;
  }
  const Json* err_member = response->is_object() ? json_member(*response, "error") : nullptr;
  if (err_member) {
    *error = "Daemon probe session/info returned error: " + dump_json(*err_member);
    return std::nullopt;
  }
  const Json* result = response->is_object() ? json_member(*response, "result") : nullptr;
  if (!result) {
    *error = "Daemon probe session/info response did not include a result";
    return std::nullopt;
  }
  const Json* result_version = result->is_object() ? json_member(*result, "version") : nullptr;
  if (!result_version || !result_version->is_string()) {
    *error = "Daemon probe session/info result did not include a version";
    return std::nullopt;
  }
  return *result;
}

std::optional<std::string> remove_stale_socket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
    return "Refusing to replace " + path + ": it is not a socket owned by this user";
  }
  ::unlink(path.c_str());
  return std::nullopt;
}

std::optional<std::string> start_daemon_process(const std::string& socket_path) {
  std::string probe_error;
  if (probe_daemon(socket_path, 3, &probe_error)) return std::nullopt;
  struct stat st;
  if (::stat(socket_path.c_str(), &st) == 0) {
    if (socket_accepts_connections(socket_path)) {
      return "Existing daemon socket " + socket_path + " accepts connections but failed health probe: " +
             probe_error + ". Use Restart Server to replace the daemon.";
    }
    if (auto refused = remove_stale_socket(socket_path)) return refused;
  }
  std::string exe_error;
  auto exe = current_executable_path(&exe_error);
  if (!exe) return "Failed to resolve current executable: " + exe_error;
  // The daemon closes the ready pipe once it listens (or dies), so the first
  // probe comes as soon as it can answer; the probes every 100 ms stay as
  // the fallback (a pipe that cannot be made, a daemon that lost the lock race).
  int ready[2] = {-1, -1};
  if (::pipe2(ready, O_CLOEXEC) != 0) ready[0] = ready[1] = -1;
  ScopedFd ready_read(ready[0]);
  StartReport report;
  pid_t pid = -1;
  {
    ScopedFd ready_write(ready[1]);
    if (auto failed = spawn_detached_daemon(*exe, socket_path, report, &pid, ready_write.get())) return failed;
  }
  // The child is not waited for; it is reaped when it ends.
  reap_child_in_background(pid);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  std::string last_error;
  bool signal_pending = ready_read.get() >= 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto next_probe = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    if (signal_pending) signal_pending = wait_for_ready_signal(ready_read.get(), next_probe);
    std::string error;
    if (probe_daemon(socket_path, 3, &error)) return std::nullopt;
    last_error = error;
    // A daemon that refused to start says why; the caller hears that rather
    // than a connection failure. Losing the lock to a start that runs at the
    // same time is no refusal: the winner is awaited.
    if (report.drain()) {
      if (auto refusal = report.refusal(); refusal && refusal->rfind(kLockHeldPrefix, 0) != 0) return refusal;
    }
    if (!signal_pending) std::this_thread::sleep_until(next_probe);
  }
  std::string message = "Timed out waiting for healthy daemon socket " + socket_path;
  if (!last_error.empty()) message += "; last probe error: " + last_error;
  return message;
}

}  // namespace qm
