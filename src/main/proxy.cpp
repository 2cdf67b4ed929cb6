/*
 * Joins the process's standard streams to the daemon socket, or prints one health report. The
 * proxy first makes sure that a daemon answers, then connects and runs one detached thread for
 * each direction, each on its own duplicate of the socket. Both threads share a Completion, and
 * the first one to finish ends the proxy.
 */
#include "main/proxy.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "wire/frame.h"
#include "base/json.h"
#include "base/log.h"
#include "main/probe.h"
#include "remote_dev_cli/shims.h"

namespace qm {

namespace {

// Both pumps report here; the entry wakes at the first report.
class Completion {
 public:
  void done() {
    std::lock_guard<std::mutex> guard(lock_);
    finished_ = true;
    changed_.notify_all();
  }
  // The predicate covers spurious wake-ups and a done() that came before the wait.
  void wait() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return finished_; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool finished_ = false;
};

// Owns `conn` and closes it. The shutdown is needed because closing one duplicate leaves the
// socket open through the others, so the daemon would not see the end of input.
void pump_stdin_to_daemon(int conn, std::shared_ptr<Completion> completion) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_all(conn, std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::shutdown(conn, SHUT_WR);
  ::close(conn);
  completion->done();
}

void pump_daemon_to_stdout(int conn, std::shared_ptr<Completion> completion) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(conn, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_all(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  ::close(conn);
  completion->done();
}

}  // namespace

std::optional<std::string> run_proxy(const std::string& socket_path) {
  if (auto failed = start_daemon_process(socket_path)) return failed;
  int e = 0;
  int conn = connect_unix_socket(socket_path, &e);
  if (conn < 0) return "Failed to connect to daemon " + socket_path + ": " + os_error_text(e);
  // Close-on-exec keeps the duplicates out of programs started later.
  int up = ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
  int down = up < 0 ? -1 : ::fcntl(conn, F_DUPFD_CLOEXEC, 0);
  if (up < 0 || down < 0) {
    // Saved first, since close() may change errno.
    int err = errno;
    if (up >= 0) ::close(up);
    ::close(conn);
    return "Failed to clone daemon stream: " + os_error_text(err);
  }
  // Goes to standard error because standard output carries only the daemon's bytes.
  const std::string ready = "quillmoret-dev-server proxy ready\n";
  write_all(STDERR_FILENO, ready);
  // The managed dev shims move forward beside the copy loops; a thread that
  // cannot start only skips that.
  try {
    std::thread(dev::refresh_host_dev_cli).detach();
  } catch (const std::system_error& ex) {
    log_line(std::string("could not refresh the host dev CLI: ") + ex.what());
  }

  // Shared ownership, since a detached pump can still call done() after this function has
  // returned.
  auto completion = std::make_shared<Completion>();
  try {
    std::thread(pump_stdin_to_daemon, up, completion).detach();
  } catch (const std::system_error& ex) {
    ::close(up);
    ::close(down);
    ::close(conn);
    return std::string("Failed to start proxy thread: ") + ex.what();
  }
  // From here `up` belongs to the running pump, so a failure closes only `down` and `conn`.
  try {
    std::thread(pump_daemon_to_stdout, down, completion).detach();
  } catch (const std::system_error& ex) {
    ::close(down);
    ::shutdown(conn, SHUT_RDWR);
    ::close(conn);
    return std::string("Failed to start proxy thread: ") + ex.what();
  }
  // One pump may still be blocked; shutting the socket down afterwards reaches it through its
  // duplicate too.
  completion->wait();
  ::shutdown(conn, SHUT_RDWR);
  ::close(conn);
  return std::nullopt;
}

std::optional<std::string> run_probe(const std::string& socket_path) {
  std::string error;
  auto info = probe_daemon(socket_path, 3, &error);
  if (!info) return error;
  Json out = Json::object();
  out["info"] = *info;
  out["ok"] = true;
  const std::string line = dump_json(out) + "\n";
  write_all(STDOUT_FILENO, line);
  return std::nullopt;
}

}  // namespace qm
