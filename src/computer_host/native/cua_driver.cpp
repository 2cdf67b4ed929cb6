/*
 * Starts and stops one desktop driver daemon and words its state for the person. start_cua_driver
 * checks the back-off, clears what an earlier start left through stop_cua_driver, opens the log,
 * records the start in the CuaDriverDaemon and spawns the command that driver_serve_command
 * builds. The functions share their state through that struct: the recorded log offset bounds what
 * read_driver_log_since_start returns, and start_count and restart_not_before feed the back-off
 * and the messages. A failed spawn goes through describe_driver_start_failure, whose text stays in
 * last_failure and is returned again while the back-off runs.
 */
#include "computer_host/native/cua_driver.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/desktop_driver.h"

namespace qm::computer {

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kStopTimeoutSeconds = 3;
constexpr auto kPidExitPoll = 50ms;
constexpr auto kPidExitWait = 2s;
constexpr uint64_t kLogTailBytes = 64 * 1024;
constexpr size_t kLogLineScalars = 300;

bool path_exists(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a dangling symlink still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> canonical(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

// The pid in the daemon's pid file, when it names a process that is not
// init or the kernel's.
std::optional<pid_t> read_pid_file(const std::string& path) {
  // O_NOFOLLOW refuses a symlink in place of the file, and O_NONBLOCK keeps the open from hanging
  // when the path is a FIFO.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return std::nullopt;
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const std::string_view text = trim_ascii(std::string_view(buf, static_cast<size_t>(n)));
  int32_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole trimmed text must be the number: "123" with a newline gives 123, while "123x", "1"
  // and "-5" give nothing. kill would take 0 or a negative number as a group of processes.
  if (ec != std::errc() || end != text.data() + text.size() || pid < 2) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// SIGTERM, then SIGKILL after 2 s, to the process of the pid file, only
// while it runs the driver's own executable.
void end_pid_file_process(const std::string& pid_file, const std::string& executable) {
  const auto pid = read_pid_file(pid_file);
  if (!pid) return;
  // A pid file can outlive its process and the number can be reused, so both executables are
  // compared by resolved path. When either cannot be resolved, no signal is sent.
  const auto running = canonical("/proc/" + std::to_string(*pid) + "/exe");
  const auto driver = canonical(executable);
  if (!running || !driver || *running != *driver) return;
  if (::kill(*pid, SIGTERM) != 0) return;
  const auto deadline = std::chrono::steady_clock::now() + kPidExitWait;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kPidExitPoll);
    // Signal 0 delivers nothing; it tests whether the pid can still be signalled, and a failure
    // ends the wait early.
    if (::kill(*pid, 0) != 0) return;
  }
  (void)::kill(*pid, SIGKILL);
}

// The first `limit` Unicode scalars of UTF-8 `text`.
std::string cut_scalars(std::string_view text, size_t limit) {
  size_t scalars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a scalar, the others begin one. The cut falls where one
    // scalar too many begins, so no character is split: "aéb" with limit 2 returns the 3 bytes of
    // "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && scalars++ == limit) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

}  // namespace

void end_driver_child(CuaDriverDaemon& d) {
  if (!d.child) return;
  (void)::kill(*d.child, SIGKILL);
  int status = 0;
  // An interrupted wait is repeated; giving up here would leave the killed child as a zombie.
  while (::waitpid(*d.child, &status, 0) < 0 && errno == EINTR) {
  }
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  d.child.reset();
}

bool driver_socket_present(const CuaDriverDaemon& d) { return path_exists(driver_socket_path(d.state_dir)); }

std::chrono::seconds driver_restart_backoff(uint32_t start_count) {
  switch (start_count) {
    case 0:
    case 1: return 2s;
    case 2: return 5s;
    case 3: return 15s;
    case 4: return 30s;
    default: return 60s;
  }
}

uint64_t whole_seconds_since(const CuaDriverDaemon& daemon, const std::optional<Instant>& instant) {
  if (!instant) return UINT64_MAX;
  return whole_seconds_between(*instant, daemon.clock());
}

std::string start_cua_driver(CuaDriverDaemon& d, bool force, const std::string& message) {
  const Instant now = d.clock();
  // This check comes before the stop, so a start that is refused by the back-off leaves a running
  // daemon and its files alone.
  if (!force && d.restart_not_before && now < *d.restart_not_before) return d.last_failure.value_or(message);
  stop_cua_driver(d);

  const std::string log = driver_log_path(d.state_dir);
  struct stat st {};
  // An oversized log is removed after the stop and before the open, so the new daemon begins a
  // fresh file instead of one that was just unlinked.
  if (::lstat(log.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) > kDriverLogLimitBytes) {
    (void)::unlink(log.c_str());
  }
  ScopedFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!log_fd.ok()) return "Could not create the CuaDriver log: " + os_error_text(errno);
  // Taken before the spawn, so that everything the new process writes lies behind the offset. A
  // log kept at 1000 bytes gives offset 1000, a new one 0.
  d.log_offset = ::fstat(log_fd.get(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;

  // The start is counted and the back-off set before the spawn, so a failed spawn also lengthens
  // the next wait: the first start sets 2 s, the second 5 s, the third 15 s.
  d.start_count += 1;
  d.started_at = now;
  d.restart_not_before = now + driver_restart_backoff(d.start_count);
  d.last_failure.reset();
  d.permissions_seen = false;

  // The last two values are in_background and consent_alert: a restart for permissions or a
  // consent request keeps the app behind the person's windows, and a plain start does not.
  DriverServeRequest request{d.executable,
                             driver_socket_path(d.state_dir),
                             driver_pid_path(d.state_dir),
                             log,
                             d.launch_through_open,
                             d.restarted_for_permissions || d.consent_requested,
                             d.consent_requested};
  auto command = driver_serve_command(request);
  if (auto* invalid = std::get_if<std::string>(&command)) return *invalid;
  const HelperCommand& serve = std::get<HelperCommand>(command);
  SpawnSpec spec;
  spec.program = serve.program;
  spec.argv.push_back(serve.program);
  spec.argv.insert(spec.argv.end(), serve.args.begin(), serve.args.end());
  spec.env = serve.env;
  // In the direct form this carries the daemon's errors into the log. In the bundle form it
  // carries those of the open program, while the app gets the log path as an argument.
  spec.stderr_fd = log_fd.get();
  int error = 0;
  auto pid = spawn_process(spec, &error);
  if (!pid) return describe_driver_start_failure(d, os_error_text(error));
  d.child = *pid;
  return message;
}

void stop_cua_driver(CuaDriverDaemon& d) {
  // Our own child goes first. In the bundle form that child is the open program and not the
  // daemon, which is why the socket and the pid file are tried next.
  end_driver_child(d);
  const std::string socket = driver_socket_path(d.state_dir);
  // Both paths are used before they are unlinked below; removing them earlier would lose the means
  // to reach a daemon that still runs.
  if (path_exists(socket)) (void)run_helper_process(driver_stop_command(d.executable, socket), "", kStopTimeoutSeconds);
  const std::string pid_file = driver_pid_path(d.state_dir);
  end_pid_file_process(pid_file, d.executable);
  (void)::unlink(socket.c_str());
  (void)::unlink(pid_file.c_str());
}

std::string read_driver_log_since_start(const CuaDriverDaemon& d) {
  ScopedFd fd(::open(driver_log_path(d.state_dir).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return {};
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  // The later of the two starts wins. With a length of 100000 and an offset of 10000, reading
  // begins at 34464 and covers 65536 bytes; with an offset of 90000 it covers the last 10000.
  const uint64_t from = std::max(length > kLogTailBytes ? length - kLogTailBytes : 0, d.log_offset);
  if (from >= length) return {};
  std::string bytes(length - from, '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pread(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(from + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    // The file became shorter after fstat; what was read so far is kept and the rest trimmed off.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  bytes.resize(done);
  // The 64 KiB limit can cut into the middle of a character, so the bytes are repaired before they
  // reach a message.
  return to_valid_utf8(bytes);
}

std::optional<std::string> last_log_line(std::string_view text) {
  while (!text.empty()) {
    const size_t newline = text.rfind('\n');
    const std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
    const std::string_view trimmed = trim_ascii(line);
    if (!trimmed.empty()) return cut_scalars(trimmed, kLogLineScalars);
    if (newline == std::string_view::npos) break;
    // Drops the blank line together with its newline, so each round works on a shorter text.
    text = text.substr(0, newline);
  }
  return std::nullopt;
}

std::string native_starting_note(std::string_view text) { return "native_starting: " + std::string(text); }

std::string native_consent_message() {
  const std::string host = host_display_name();
  return "native_consent: macOS asks once whether Cua Driver may capture " + host +
         "’s screen directly. Choose Allow on " + host + "; the desktop appears here right after.";
}

std::string driver_restart_message(const CuaDriverDaemon& d, std::string_view text) {
  // The first start has no earlier failure to quote, and a log without a usable line falls back to
  // the plain note.
  if (d.start_count >= 2) {
    if (auto line = last_log_line(read_driver_log_since_start(d))) {
      return native_starting_note("CuaDriver keeps stopping (" + *line + "). Starting it again…");
    }
  }
  return native_starting_note(text);
}

std::string describe_driver_start_failure(CuaDriverDaemon& d, std::string_view detail) {
  std::string text;
  // Either marker in the text of the failed open is enough to choose the sign-in message.
  if (detail.find("Code=125") != std::string_view::npos ||
      detail.find("Domain does not support specified action") != std::string_view::npos) {
    const std::string host = host_display_name();
    const std::string user = current_account_name();
    text = "native_session: " + user + " is not signed in at " + host +
           "’s screen. macOS runs Cua Driver only for the account signed in at the screen. Sign in to " + host +
           " as " + user + "; this tab connects as soon as " + user + " is signed in.";
  } else {
    // Never announces 0 s: a wait that is unset or already over is shown as 1.
    uint64_t wait = 1;
    if (d.restart_not_before) wait = std::max<uint64_t>(1, whole_seconds_between(d.clock(), *d.restart_not_before));
    text = "Cua Driver could not start: " + last_log_line(detail).value_or("macOS did not open it") +
           ". Trying again in " + std::to_string(wait) + " s.";
  }
  d.last_failure = text;
  return text;
}

std::string current_account_name() {
  const std::string uid = std::to_string(::getuid());
  std::ifstream passwd("/etc/passwd");
  std::string line;
  while (std::getline(passwd, line)) {
    // name:password:uid:gid:...
    const auto fields = split_on(line, ':');
    // Short lines and entries without a name are skipped, and the first match wins when several
    // accounts share the uid.
    if (fields.size() >= 3 && fields[2] == uid && !fields[0].empty()) return to_valid_utf8(fields[0]);
  }
  if (const char* user = std::getenv("USER")) return to_valid_utf8(user);
  return {};
}

}  // namespace qm::computer
