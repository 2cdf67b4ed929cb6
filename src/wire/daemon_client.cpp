/*
 * Sends one request to the daemon over a fresh Unix socket and turns whatever comes back into a
 * result or an error. The call picks its timeout from the method and params, sets it on the
 * socket, exchanges the transport hello, writes the request and then reads frames until the one
 * answering it arrives. Failures on the client's side share one error code, while a failure
 * reported by the daemon keeps its own code when that is usable. Nothing is kept between calls, so
 * the connection closes on every return.
 */
#include "wire/daemon_client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "wire/frame.h"
#include "wire/handshake.h"
#include "base/log.h"
#include "wire/unix_socket.h"
#include "base/scoped_fd.h"

namespace qm {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The daemon waits up to 900 s for the approval of an artifact share; a
// client that gave up sooner would report a failure while the share goes on.
constexpr seconds kArtifactShareWait{930};


// The limit holds for each blocking read or write, not for the call as a whole. 1500 ms becomes 1
// s and 500000 µs.
void set_timeouts(int fd, milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  // A zero limit is raised to 1 ms here.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1000;  // zero would mean "wait forever"
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

DaemonRpcError client_error(std::string message) {
  return DaemonRpcError{std::move(message), rpc_code::kOperationFailed};
}

bool is_id_one(const Json& frame) {
  // Only an unsigned number matches; an id sent as the text "1" does not.
  const Json* id = frame.is_object() ? json_member(frame, "id") : nullptr;
  return id && id->is_number_unsigned() && id->get<uint64_t>() == 1;
}

}  // namespace

std::string daemon_client_socket_path() {
  const char* v = std::getenv("QUILLMORET_SOCKET_PATH");
  if (v && *v && to_valid_utf8(v) == v) return v;
  return default_socket_path();
}

std::optional<seconds> read_timeout_seconds(const Json& params) {
  const Json* v = params.is_object() ? json_member(params, "timeout_seconds") : nullptr;
  // Parsed positive integers are unsigned; values built in-process may be
  // signed. Fractions, exponents and negatives never count.
  if (!v || !v->is_number_integer()) return std::nullopt;
  // The sign is tested before the unsigned read below, where -1 would turn into a huge number and
  // be capped to 3600 instead of refused.
  if (!v->is_number_unsigned() && v->get<int64_t>() <= 0) return std::nullopt;
  uint64_t n = v->get<uint64_t>();
  if (n == 0) return std::nullopt;
  return seconds(std::min<uint64_t>(n, 3600));
}

seconds compute_client_wait_timeout(const Json& params) {
  // 5 gives 60 s, 100 stays 100 s.
  return std::max(read_timeout_seconds(params).value_or(seconds(60)), seconds(60));
}

bool is_artifact_share_request(const Json& params) {
  return params.is_object() && json_string_or(params, "action") == "coordination" &&
         json_string_or(params, "method") == "artifact.share";
}

// A computer.command whose verb is "install" (downloads and provisioning).
bool is_computer_install_request(const Json& params) {
  const Json* argv = params.is_object() ? json_member(params, "argv") : nullptr;
  return argv && argv->is_array() && !argv->empty() && (*argv)[0].is_string() &&
         (*argv)[0].get<std::string>() == "install";
}

// The first matching rule gives the base value: an explicit timeout, then the wait asked for in
// the params, then the method's family. Both an explicit timeout and the family may be overruled
// by the floors for terminal.control waits and artifact shares.
milliseconds daemon_call_timeout(std::string_view method, const Json& params,
                                 std::optional<milliseconds> explicit_timeout) {
  std::optional<milliseconds> control_wait;
  const bool control = method == "terminal.control";
  const bool share = control && is_artifact_share_request(params);
  if (control && read_timeout_seconds(params)) {
    // The 15 s on top let the daemon's own answer arrive after its wait has run out:
    // timeout_seconds 30 gives 75 s, 120 gives 135 s.
    control_wait = std::max(*read_timeout_seconds(params), compute_client_wait_timeout(params)) + seconds(15);
  }
  milliseconds chosen;
  if (explicit_timeout) {
    // An explicit timeout can lengthen the requested wait but not cut it short: 10 s given with
    // timeout_seconds 120 still yields 135 s.
    chosen = std::max(*explicit_timeout, control_wait.value_or(milliseconds(0)));
  } else if (control_wait) {
    chosen = *control_wait;
  } else if (method.starts_with("browser.")) {
    // The order matters from here on: the install test has to come before the general "computer."
    // prefix, which would match it too and give only 260 s.
    chosen = seconds(1020);
  } else if (method == "computer.command" && is_computer_install_request(params)) {
    chosen = seconds(920);  // the host's own wait for an install is 900 s
  } else if (method.starts_with("computer.")) {
    chosen = seconds(260);
  } else if (method.starts_with("device.")) {
    chosen = seconds(650);
  } else if (share) {
    chosen = kArtifactShareWait;
  } else {
    chosen = seconds(70);
  }
  // Applied last so that neither an explicit timeout nor timeout_seconds can bring a share below
  // 930 s; an explicit 5 s becomes 930 s.
  if (share) chosen = std::max(chosen, milliseconds(kArtifactShareWait));
  return chosen;
}

DaemonRpcOutcome call_daemon_rpc(const std::string& method, const Json& params,
                                 std::optional<milliseconds> timeout) {
  const std::string path = daemon_client_socket_path();
  int e = 0;
  ScopedFd conn(connect_unix_socket(path, &e));
  if (conn.get() < 0) {
    return client_error("failed to connect to Quillmoret remote server at " + path + ": " + os_error_text(e));
  }
  // Set before the first frame, so the handshake is bounded by the same limit as the request.
  set_timeouts(conn.get(), daemon_call_timeout(method, params, timeout));

  IoError io;
  if (!write_frame(conn.get(), write_transport_hello("remote-dev-cli-" + std::to_string(::getpid()), std::nullopt),
                   &io)) {
    return client_error("failed to send transport handshake: " + io.text);
  }
  // The reply to the hello is checked in full before the request goes out, so a peer speaking
  // another transport or version never receives the params.
  FrameReadResult frame = read_frame(conn.get());
  if (auto* err = std::get_if<IoError>(&frame)) return client_error("failed to read transport handshake: " + err->text);
  if (std::holds_alternative<EndOfStream>(frame)) {
    return client_error("remote server closed during transport handshake");
  }
  std::string parse_error;
  auto ack = parse_json_strict(std::get<std::string>(frame), &parse_error);
  if (!ack) return client_error("invalid transport handshake response: " + parse_error);
  const Json* transport = ack->is_object() ? json_member(*ack, "transport") : nullptr;
  const Json* version = ack->is_object() ? json_member(*ack, "version") : nullptr;
  if (!transport || !transport->is_string() || transport->get<std::string>() != kTransportName || !version ||
      !version->is_number_unsigned() || version->get<uint64_t>() != kTransportVersion) {
    return client_error("remote server returned an incompatible transport handshake");
  }

  // The method goes through the JSON writer, which quotes and escapes it. The fixed id 1 is enough
  // because the connection carries a single request, and the loop below looks for it.
  std::string request = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":" + dump_json(Json(method)) + ",\"params\":";
  // Written into one buffer: the params may carry a whole artifact.
  append_json_to(params, request);
  request += '}';
  if (!write_frame(conn.get(), request, &io)) return client_error("failed to send request: " + io.text);

  for (;;) {
    frame = read_frame(conn.get());
    if (auto* err = std::get_if<IoError>(&frame)) return client_error("failed to read response: " + err->text);
    if (std::holds_alternative<EndOfStream>(frame)) return client_error("remote server closed before replying");
    auto response = parse_json_strict(std::get<std::string>(frame), &parse_error);
    if (!response) return client_error("invalid response from remote server: " + parse_error);
    // Frames with another id or none, such as notifications, are passed over. This test also
    // establishes that the response is an object before its members are looked up.
    if (!is_id_one(*response)) continue;
    // An error wins over a result when a response carries both. Parts that are missing or of the
    // wrong type leave the defaults: "request failed" and -32603, the JSON-RPC code for an
    // internal error.
    if (const Json* error = json_member(*response, "error")) {
      std::string message = "request failed";
      int64_t code = -32603;
      if (error->is_object()) {
        if (const Json* m = json_member(*error, "message"); m && m->is_string()) message = m->get<std::string>();
        // Text in data is appended, so message "denied" with data "no approval" reads "denied: no
        // approval". Data of other types is dropped.
        if (const Json* d = json_member(*error, "data"); d && d->is_string() && !d->get<std::string>().empty()) {
          message += ": " + d->get<std::string>();
        }
        if (const Json* c = json_member(*error, "code"); c && c->is_number_integer()) {
          if (c->is_number_unsigned()) {
            // An unsigned code beyond the signed 64-bit range keeps the default rather than
            // wrapping to a negative number.
            if (c->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) code = static_cast<int64_t>(c->get<uint64_t>());
          } else {
            code = c->get<int64_t>();
          }
        }
      }
      return DaemonRpcError{message, code};
    }
    if (const Json* result = json_member(*response, "result")) return *result;
    return client_error("remote server response did not include a result");
  }
}

std::variant<Json, std::string> send_daemon_request(const std::string& method, const Json& params) {
  auto outcome = call_daemon_rpc(method, params);
  if (auto* err = std::get_if<DaemonRpcError>(&outcome)) return err->message;
  return std::get<Json>(std::move(outcome));
}

}  // namespace qm
