/*
 * Grants viewers access to the host through one loopback listener, started on first demand and
 * kept in the shared host state. A request obtains the listener, attaches the viewer through the
 * host's own socket, then draws a token and stores the attachment under it. The attach comes
 * before the token because the stored entry needs the ids it answers with; if the token or a free
 * place then fails, the viewer is detached again. One mutex guards the listener's creation,
 * another the attachments, and neither is held during a call to the host.
 */
#include "browser_host/viewer/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "browser_host/lookup.h"
#include "browser_host/viewer/http_server.h"
#include "browser_remote/host_client.h"

namespace qm::browser {

namespace {

using Clock = std::chrono::steady_clock;

// A listener on 127.0.0.1 with a port the system picks, or the failure.
std::variant<std::shared_ptr<BrowserViewerEndpoint>, std::string> start_viewer_listener(const std::string& socket_path) {
  ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok()) return "Cannot start browser viewer: " + os_error_text(errno);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  // Binding to port 0 leaves the choice to the kernel, and getsockname then overwrites `address`
  // with it, so the port must be read after this chain. The chain stops at the first failure,
  // which keeps errno that call's own.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 64) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return "Cannot start browser viewer: " + os_error_text(errno);
  }
  auto endpoint = std::make_shared<BrowserViewerEndpoint>();
  endpoint->port = ntohs(address.sin_port);
  endpoint->socket_path = socket_path;
  try {
    // The thread gets the bare descriptor while `listener` still owns it, so a thread that cannot
    // start leaves it to be closed on return. Ownership is given up only once the thread exists.
    const int fd = listener.get();
    std::thread([endpoint, fd] { browser_viewer_accept(endpoint, fd); }).detach();
  } catch (const std::system_error& e) {
    return std::string(e.code().message());
  }
  (void)listener.release();
  return endpoint;
}

std::variant<std::shared_ptr<BrowserViewerEndpoint>, std::string> viewer_endpoint_of(BrowserHostState& state) {
  // Held across the start, so two simultaneous first requests cannot make two listeners. A failed
  // start stores nothing, and the next request tries again.
  std::lock_guard<std::mutex> lock(state.viewer_endpoint_lock);
  if (!state.viewer_endpoint) {
    auto started = start_viewer_listener(state.socket_path);
    if (auto* failed = std::get_if<std::string>(&started)) return *failed;
    state.viewer_endpoint = std::get<std::shared_ptr<BrowserViewerEndpoint>>(started);
  }
  return state.viewer_endpoint;
}

Json member_or_null(const Json& object, const char* name) {
  const Json* value = object.is_object() ? json_member(object, name) : nullptr;
  return value ? *value : Json(nullptr);
}

}  // namespace

// The limit itself counts as expired: with 120 seconds, an entry last active at second 10 goes at
// second 130.
void prune_viewer_attachments(BrowserViewerEndpoint& endpoint, Clock::time_point now) {
  std::erase_if(endpoint.attachments,
                [&](const auto& entry) { return now - entry.second.last_activity >= kViewerAttachmentIdleLimit; });
}

std::optional<std::string> new_viewer_token() {
  unsigned char bytes[32];
  // RAND_bytes reports success only with 1; on any other result the buffer is not used.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  std::string token;
  token.reserve(64);
  for (unsigned char b : bytes) token += format_hex_byte(b);
  return token;
}

std::variant<Json, std::string> open_browser_viewer_endpoint(BrowserHostState& state, const Json& params) {
  auto found = viewer_endpoint_of(state);
  if (auto* failed = std::get_if<std::string>(&found)) return *failed;
  BrowserViewerEndpoint& endpoint = *std::get<std::shared_ptr<BrowserViewerEndpoint>>(found);

  // The attach runs through the dispatcher and page lookup like any request.
  auto attached = call_browser_host(state.socket_path, "browser.viewer.attach", params);
  if (auto* failed = std::get_if<std::string>(&attached)) return *failed;
  const Json& result = std::get<Json>(attached);
  // The host's answer takes precedence for the browser id and the request's own is the fallback;
  // the viewer id has no fallback.
  auto browser_id = string_param(result, "browser_id");
  if (!browser_id) browser_id = string_param(params, "browser_id");
  if (!browser_id) return std::string("Browser attachment omitted browser_id");
  auto viewer_id = string_param(result, "viewer_id");
  if (!viewer_id) return std::string("Browser attachment omitted viewer_id");

  // A viewer that gets no token is taken off its page again.
  auto undo_attach = [&] {
    (void)call_browser_host(state.socket_path, "browser.viewer.detach",
                            Json{{"browser_id", *browser_id}, {"viewer_id", *viewer_id}});
  };
  const auto drawn = new_viewer_token();
  if (!drawn) {
    undo_attach();
    return std::string("Cannot draw a random viewer token");
  }
  const std::string& token = *drawn;
  {
    // Counting and inserting under one lock keeps concurrent requests within the limit. Pruning
    // first frees expired places: 128 entries with one expired become 127, and the new viewer
    // fits.
    std::unique_lock<std::mutex> lock(endpoint.attachments_lock);
    const auto now = Clock::now();
    prune_viewer_attachments(endpoint, now);
    if (endpoint.attachments.size() >= kMaxViewerAttachments) {
      // The detach is a call over the host's socket, so the table is released first rather than
      // blocked for its duration.
      lock.unlock();
      undo_attach();
      return std::string("Too many browser viewers are attached");
    }
    endpoint.attachments[token] = BrowserViewerAttachment{*browser_id,
                                                          *viewer_id,
                                                          now,
                                                          member_or_null(result, "session_id"),
                                                          member_or_null(result, "runtime_generation"),
                                                          member_or_null(params, "worktree_path")};
  }
  Json out = Json::object();
  out["port"] = endpoint.port;
  out["token"] = token;
  out["browser_id"] = *browser_id;
  out["viewer_id"] = *viewer_id;
  out["session_id"] = member_or_null(result, "session_id");
  out["generation"] = member_or_null(result, "generation");
  out["idle_timeout_seconds"] = std::chrono::seconds(kViewerAttachmentIdleLimit).count();
  return out;
}

}  // namespace qm::browser
