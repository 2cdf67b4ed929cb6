/*
 * Answers one HTTP request per connection for an attached viewer and passes its command on to the
 * browser host. Control runs from the accept loop to the per-connection function, which owns the
 * socket, and on to the handler, which checks the header, the token, the body and the command in
 * that order before it calls the host. The attachment table in the endpoint is shared by the
 * connections and is touched here only under attachments_lock. Where a function returns optional
 * text, text means failure and nullopt means the bytes went out.
 */
#include "browser_host/viewer/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <string_view>

#include "base/log.h"
#include "base/scoped_fd.h"
#include "base/socket_io.h"
#include "browser_host/viewer/http_head.h"
#include "browser_remote/host_client.h"

namespace qm::browser {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kBodyTime = 10s;
constexpr size_t kMaxDrainRead = 16384;

constexpr std::array<std::string_view, 31> kViewerCommands = {
    // viewer and control
    "browser.viewer.frame", "browser.viewer.detach", "browser.control.acquire", "browser.control.release",
    // input and inspection
    "browser.input", "browser.inspect", "browser.snapshot", "browser.screenshot", "browser.highlight", "browser.eval",
    // navigation
    "browser.navigate", "browser.back", "browser.forward", "browser.reload", "browser.stop",
    // closing
    "browser.close", "browser.session.close",
    // console and errors
    "browser.console.list", "browser.console.errors", "browser.console.clear", "browser.errors.list",
    // page reads
    "browser.get.url", "browser.get.title", "browser.get.text", "browser.get.html", "browser.get.attr",
    "browser.get.styles", "browser.get.box",
    // dialogs and viewport
    "browser.dialog.accept", "browser.dialog.dismiss", "browser.viewport.set"};

// Members that name another caller; a viewer speaks only as itself.
constexpr std::array<const char*, 6> kCallerMembers = {"terminal_id", "chat_run_id", "execution_id",
                                                       "agent",       "origin",      "cwd"};

// 404 is the one status sent from here that relies on the default, so a new status needs its own
// case or it goes out as "Not Found".
const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    default: return "Not Found";
  }
}

// Passes on the writer's result, so a refusal that was sent counts as an answer and the caller
// still drains the connection.
std::optional<std::string> refuse(int fd, int status, const char* message) {
  return write_browser_viewer_response(fd, status, Json{{"error", {{"message", message}}}});
}

// Looks without renewing last_activity: a request that fails later, in its body or command, does
// not prolong the attachment.
bool token_is_live(BrowserViewerEndpoint& endpoint, const std::string& token) {
  std::lock_guard<std::mutex> lock(endpoint.attachments_lock);
  auto it = endpoint.attachments.find(token);
  return it != endpoint.attachments.end() && Clock::now() - it->second.last_activity < kViewerAttachmentIdleLimit;
}

// Exactly `count` bytes of body after the `buffered` ones, within 10 s.
bool read_body(int fd, std::string& body, size_t count) {
  // The deadline is set once and each recv gets what is left of it, so a client that trickles
  // bytes cannot stretch the 10 s.
  const auto deadline = Clock::now() + kBodyTime;
  while (body.size() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0 || set_socket_timeout(fd, SO_RCVTIMEO, left)) return false;
    const size_t old = body.size();
    // body.size() is the progress counter, so it is grown for the recv and then cut back to what
    // arrived. With count 100 and 30 bytes held, a recv of 20 leaves the size at 50.
    body.resize(count);
    const ssize_t n = ::recv(fd, body.data() + old, count - old, 0);
    if (n < 0 && errno == EINTR) {
      body.resize(old);
      continue;
    }
    // Zero means the client closed early; a negative value here includes the receive timeout.
    if (n <= 0) return false;
    body.resize(old + static_cast<size_t>(n));
  }
  return true;
}

// The message wording is the only signal for a lost browser, so rewording one of these host errors
// changes the code the viewer receives.
bool names_lost_browser(const std::string& message) {
  return message.find("not running") != std::string::npos || message.find("has stopped") != std::string::npos ||
         message.find("live page state was lost") != std::string::npos;
}

}  // namespace

// Exact match against the table. "browser.viewer.attach" is not in it, so a viewer cannot create
// another attachment through this endpoint.
bool is_viewer_command(const std::string& method) {
  return std::find(kViewerCommands.begin(), kViewerCommands.end(), method) != kViewerCommands.end();
}

std::optional<Json> bind_viewer_params(const Json* params, const BrowserViewerAttachment& attachment) {
  Json bound = Json::object();
  if (params && params->is_object()) {
    bound = *params;
  } else if (params && !params->is_null()) {
    return std::nullopt;
  }
  // Caller members are removed and the attachment's values written after the client's params are
  // copied, so a browser_id or viewer_id sent by the client is overwritten rather than honoured.
  for (const char* member : kCallerMembers) bound.erase(member);
  bound["browser_id"] = attachment.browser_id;
  bound["viewer_id"] = attachment.viewer_id;
  bound["session_id"] = attachment.session_id;
  bound["runtime_generation"] = attachment.runtime_generation;
  bound["worktree_path"] = attachment.worktree_path;
  return bound;
}

std::optional<std::string> write_browser_viewer_response(int fd, int status, const Json& body) {
  const std::string text = dump_json(body);
  std::string out;
  // The headers take about 125 bytes (122 plus the length's digits for a 400), so 160 spares a
  // second allocation.
  out.reserve(text.size() + 160);
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason_of(status)).append("\r\n");
  out.append("Content-Type: application/json\r\n");
  out.append("Content-Length: ").append(std::to_string(text.size())).append("\r\n");
  out.append("Cache-Control: no-store\r\nConnection: close\r\n\r\n");
  out.append(text);
  return send_all_bytes(fd, out);
}

void drain_request_body(int fd, uint64_t announced, size_t buffered) {
  const auto deadline = Clock::now() + 1s;
  // With 5000 announced and 1200 buffered, 3800 remain. The comparison keeps the unsigned
  // subtraction from wrapping when more was buffered than announced.
  uint64_t left_to_read = announced > buffered ? announced - buffered : 0;
  char scratch[kMaxDrainRead];
  while (left_to_read > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0 || set_socket_timeout(fd, SO_RCVTIMEO, left)) return;
    const ssize_t n = ::recv(fd, scratch, static_cast<size_t>(std::min<uint64_t>(sizeof scratch, left_to_read)), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    left_to_read -= static_cast<uint64_t>(n);
  }
}

std::optional<std::string> handle_browser_viewer_http(int fd, BrowserViewerEndpoint& endpoint) {
  if (auto failed = set_socket_timeout(fd, SO_RCVTIMEO, 10s)) return failed;
  // The send limit stays in force for every answer below, while the body and drain loops replace
  // the receive limit with their own remaining time.
  if (auto failed = set_socket_timeout(fd, SO_SNDTIMEO, 10s)) return failed;

  std::string buffer;
  size_t header_size = 0;
  switch (read_viewer_header(fd, Clock::now() + kViewerHeaderTime, buffer, header_size)) {
    case ViewerHeaderRead::kGone: return std::string("connection ended in the header");
    case ViewerHeaderRead::kBad: return refuse(fd, 400, "Invalid viewer request");
    case ViewerHeaderRead::kComplete: break;
  }
  const auto head = parse_viewer_request_head(std::string_view(buffer).substr(0, header_size));
  if (!head) return refuse(fd, 400, "Invalid viewer request");
  if (head->method != "POST" || head->target != "/command") return refuse(fd, 404, "Unknown viewer endpoint");
  const size_t buffered = buffer.size() - header_size;
  const auto token = viewer_bearer_token(*head);
  if (!token) {
    // Closing a TCP socket with unread input can reset the connection and lose the answer, so the
    // body is taken in before the 401 is written.
    drain_request_body(fd, head->content_length, buffered);
    return refuse(fd, 401, "Viewer authorization is required");
  }
  // Checked before the body is read, so an expired token costs no body buffer and no JSON parse.
  if (!token_is_live(endpoint, *token)) {
    drain_request_body(fd, head->content_length, buffered);
    return refuse(fd, 401, "Viewer attachment expired; reconnect");
  }

  // Takes at most content_length bytes from the buffer. With a length of 40 and 25 bytes already
  // here, read_body fetches the other 15; with all 40 here it does not read at all.
  std::string body = buffer.substr(header_size, static_cast<size_t>(head->content_length));
  if (!read_body(fd, body, static_cast<size_t>(head->content_length))) return std::string("body not read");
  const auto command = parse_json_strict(body);
  if (!command) return refuse(fd, 400, "Invalid viewer command");
  const Json* method_value = command->is_object() ? json_member(*command, "method") : nullptr;
  // A missing or non-string method becomes an empty name, which the command table rejects with 403
  // instead of 400.
  const std::string method = method_value && method_value->is_string() ? method_value->get<std::string>() : "";
  if (!is_viewer_command(method)) return refuse(fd, 403, "Command unavailable to this viewer");

  // The table's lock is held for the check and the binding only, never
  // while the socket is written or the host is called.
  std::optional<Json> params;
  // Kept apart from params because both failures leave params empty: a vanished attachment is a
  // 401, params of the wrong type a 400.
  bool attached = false;
  {
    std::lock_guard<std::mutex> lock(endpoint.attachments_lock);
    // Reading the body may have taken seconds, so the token is looked up again, after pruning, and
    // an attachment that expired meanwhile is not found.
    prune_viewer_attachments(endpoint, Clock::now());
    auto it = endpoint.attachments.find(*token);
    if (it != endpoint.attachments.end()) {
      attached = true;
      it->second.last_activity = Clock::now();
      params = bind_viewer_params(json_member(*command, "params"), it->second);
    }
  }
  if (!attached) return refuse(fd, 401, "Viewer attachment expired; reconnect");
  if (!params) return refuse(fd, 400, "Command parameters must be an object");

  // The params hold copies of the attachment's values, so another connection may erase the entry
  // while this call waits for the host.
  auto outcome = call_browser_host(endpoint.socket_path, method, *params);
  // The token is dropped even when the host reported a failure, so later requests with it get a
  // 401.
  if (method == "browser.viewer.detach") {
    std::lock_guard<std::mutex> lock(endpoint.attachments_lock);
    endpoint.attachments.erase(*token);
  }
  if (auto* failed = std::get_if<std::string>(&outcome)) {
    // A host failure travels as HTTP 200 with an error member; the 4xx statuses are kept for
    // requests refused here.
    const char* code = names_lost_browser(*failed) ? "browser_not_running" : "browser_command_failed";
    return write_browser_viewer_response(fd, 200, Json{{"error", {{"code", code}, {"message", *failed}}}});
  }
  return write_browser_viewer_response(fd, 200, Json{{"result", std::get<Json>(std::move(outcome))}});
}

void serve_browser_viewer_connection(const std::shared_ptr<BrowserViewerEndpoint>& endpoint, int raw_fd) {
  ScopedFd fd(raw_fd);
  // Text means there is no answer to protect, so the socket is closed at once by ScopedFd.
  if (handle_browser_viewer_http(fd.get(), *endpoint)) return;
  // An answer went out: the client may still be sending what was not read.
  finish_sending_and_drain(fd.get(), kMaxViewerBodyBytes, 1s);
}

void browser_viewer_accept(std::shared_ptr<BrowserViewerEndpoint> endpoint, int listener) {
  set_current_thread_name("browser-viewer-listener");
  // The lambda holds its own shared_ptr, which keeps the endpoint alive for as long as a
  // connection handler uses it.
  accept_bounded_connections(listener, endpoint->active_viewer_connections, kMaxViewerConnections,
                             [endpoint](int fd) { serve_browser_viewer_connection(endpoint, fd); });
}

}  // namespace qm::browser
