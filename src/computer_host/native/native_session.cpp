/*
 * Runs driver tools as helper processes and keeps the driver's daemon going around them. A capture
 * first needs check_cua_driver to report readiness, then calls the tool, and hands most failures
 * to handle_cua_driver_error, which picks between a restart and a message. The flags and times in
 * CuaDriverDaemon link these calls: errors set flags that steer how the next error is treated, and
 * a successful capture call clears most of them.
 */
#include "computer_host/native/native_session.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "computer_host/capture.h"
#include "computer_host/native/desktop_driver.h"
#include "computer_host/native/native_action.h"

namespace qm::computer {

namespace {

constexpr uint64_t kToolCallTimeoutSeconds = 30;
// A start child that still runs this long without a socket has failed.
constexpr uint64_t kStartChildSeconds = 19;
// Without a child, a start this recent may still bring its socket up.
constexpr uint64_t kStartSocketSeconds = 15;
constexpr uint64_t kPermissionsSettleSeconds = 3;
constexpr uint64_t kConsentWindowSeconds = 299;
constexpr const char* kStarting = "Starting CuaDriver…";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Reads at most `limit` bytes of a regular file (no links followed).
std::optional<std::string> read_screenshot_file(const std::string& path, size_t limit, int* error) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    *error = errno;
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  while (bytes.size() < limit) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that arrives before any data is not a failure, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  return bytes;
}

}  // namespace

NativeSession::NativeSession(std::string driver, std::string session, std::string dir, CuaDriverDaemon d)
    : driver_path(std::move(driver)), session_name(std::move(session)), state_dir(std::move(dir)), daemon(std::move(d)) {}

NativeSession::~NativeSession() { stop_cua_driver(daemon); }

// The cast is unchecked and rests on kind() alone, so no other backend class may report kNative.
NativeSession* as_native_session(ComputerBackend* live) {
  if (!live || live->kind() != ComputerBackend::Kind::kNative) return nullptr;
  return static_cast<NativeSession*>(live);
}

DriverOutcome call_cua_driver(const std::string& executable, const std::string& socket,
                              const std::string& session_name, const std::string& tool, Json args,
                              const std::optional<std::string>& screenshot_path) {
  // Arguments that are not an object are dropped, which gives the session name an object to go
  // into. A "session" the caller had set is overwritten.
  if (!args.is_object()) args = Json::object();
  args["session"] = session_name;
  auto run = run_helper_process(driver_call_command(executable, socket, tool, screenshot_path), dump_json(args),
                                kToolCallTimeoutSeconds);
  if (run.error) return *run.error;
  Json reply = parse_driver_reply(run.output);
  if (driver_reply_is_error(reply)) return "Cua: " + dump_json(unwrap_driver_result(reply));
  return reply;
}

DriverOutcome call_native_tool(ComputerBackend& live, const std::string& tool, Json args) {
  NativeSession* s = as_native_session(&live);
  if (!s) return std::string("Accessibility is available on native Cua sessions");
  return call_cua_driver(s->driver_path, driver_socket_path(s->daemon.state_dir), s->session_name, tool,
                         std::move(args), std::nullopt);
}

std::optional<std::string> capture_through_cua_driver(ComputerBackend& live, const std::string& tool, Json args,
                                                      std::string* png) {
  NativeSession* s = as_native_session(&live);
  if (!s) return std::string("Captures through CuaDriver need a Mac computer");
  const std::string picture = join_path(s->state_dir, "current.png");
  // The old picture goes first, so a call that succeeds without writing one ends in a missing-file
  // error and not in the previous frame. ENOENT is normal, for example on the first capture.
  if (::unlink(picture.c_str()) != 0 && errno != ENOENT) return os_error_text(errno);
  auto called = call_cua_driver(s->driver_path, driver_socket_path(s->daemon.state_dir), s->session_name, tool,
                                std::move(args), picture);
  if (auto* e = std::get_if<std::string>(&called)) {
    // Returned untouched and without the error handler, so the daemon's flags stay as they are and
    // capture_window can recognise the error and choose another window.
    if (is_window_gone_error(*e)) return *e;
    return handle_cua_driver_error(*s, *e);
  }
  // A good reply proves the driver works, so the failure state is cleared even if the picture then
  // turns out to be unreadable. restarted_for_permissions is not reset here.
  s->daemon.start_count = 0;
  s->daemon.permissions_seen = false;
  s->daemon.consent_requested = false;
  int error = 0;
  // One byte over the frame limit is enough for the frame check to refuse it.
  auto bytes = read_screenshot_file(picture, kMaxFramePngBytes + 1, &error);
  if (!bytes) return "Cua screenshot is missing: " + os_error_text(error);
  *png = std::move(*bytes);
  return std::nullopt;
}

// With a start child on record, its exit state decides; without one, the socket and the time since
// the start do. Returned text stops the capture before any tool call.
std::optional<std::string> check_cua_driver(NativeSession& session) {
  CuaDriverDaemon& d = session.daemon;
  if (d.child) {
    int status = 0;
    // WNOHANG makes this a poll: 0 means the child still runs, and its pid means it has ended and
    // is now reaped.
    const pid_t r = ::waitpid(*d.child, &status, WNOHANG);
    if (r < 0) {
      const int e = errno;
      d.child.reset();
      return describe_driver_start_failure(d, os_error_text(e));
    }
    if (r == *d.child) {
      // The pid is reaped and the system may reuse it, so it must be forgotten before anything
      // else waits on it or signals it. After a clean exit, control goes on to the socket checks
      // below.
      d.child.reset();
      // The bundle form's child is /usr/bin/open, which ends once the app runs.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return describe_driver_start_failure(d, read_driver_log_since_start(d));
      }
    } else {
      // The direct form's child is the driver itself: its socket means ready.
      if (driver_socket_present(d)) return std::nullopt;
      // A child at 19 whole seconds is still reported as starting; at 20 it is ended and the start
      // counts as failed.
      if (whole_seconds_since(d, d.started_at) <= kStartChildSeconds) return native_starting_note(kStarting);
      end_driver_child(d);
      return describe_driver_start_failure(d, read_driver_log_since_start(d));
    }
  }
  if (driver_socket_present(d)) return std::nullopt;
  // A recorded failure skips this wait. Otherwise a start 14 seconds old is still given time, and
  // at 15 a new one is tried.
  if (!d.last_failure && whole_seconds_since(d, d.started_at) < kStartSocketSeconds) {
    return native_starting_note(kStarting);
  }
  return start_cua_driver(d, false, driver_restart_message(d, kStarting));
}

// The order of the tests matters: a daemon that quit comes first, then errors that name a
// permission or consent, and last the flags that earlier errors left behind.
std::string handle_cua_driver_error(NativeSession& session, const std::string& error) {
  CuaDriverDaemon& d = session.daemon;
  if (contains(error, "Cua Driver daemon is not running")) {
    return start_cua_driver(d, false, driver_restart_message(d, "CuaDriver quit. Starting it again…"));
  }
  d.start_count = 0;
  if (contains(error, "permissions_pending:")) {
    // A gate line logged since the last start calls for a restart, with the driver's own text as
    // the message. Without one, the first 3 seconds are reported as starting, and only later is
    // the permission error remembered and shown.
    if (contains(read_driver_log_since_start(d), "permissions gate:")) return start_cua_driver(d, true, error);
    if (whole_seconds_since(d, d.started_at) < kPermissionsSettleSeconds) return native_starting_note(kStarting);
    d.permissions_seen = true;
    return error;
  }
  if (contains(error, "direct_capture_consent_required")) {
    // The restart for consent happens once; while the flag is set, a repeated error only shows the
    // message again.
    if (d.consent_requested) return native_consent_message();
    d.consent_requested = true;
    // Marking the permission restart as done keeps the branch below from restarting the daemon a
    // second time.
    d.restarted_for_permissions = true;
    d.permissions_seen = false;
    return start_cua_driver(d, true, native_consent_message());
  }
  // A different error after a pending-permission one suggests that stage has passed, so the daemon
  // is restarted once; the flag set here blocks a repeat.
  if (d.permissions_seen && !d.restarted_for_permissions) {
    d.permissions_seen = false;
    d.restarted_for_permissions = true;
    return start_cua_driver(d, true, native_starting_note("Restarting CuaDriver to use the new permissions…"));
  }
  // Up to 299 seconds after the start, remaining errors are answered with the consent message;
  // from 300 on, the error's own text is returned.
  if (d.consent_requested && whole_seconds_since(d, d.started_at) <= kConsentWindowSeconds) {
    return native_consent_message();
  }
  return error;
}

}  // namespace qm::computer
