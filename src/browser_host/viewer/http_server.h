// The viewer's loopback HTTP endpoint: one request per connection, only
// POST /command with a bearer token and a JSON body {"method", "params"}.
// The command is bound to the token's attachment and sent to the host's own
// socket, so it runs through the same dispatcher as every other request.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/json.h"
#include "browser_host/viewer/endpoint.h"

namespace qm::browser {

// The accept loop (thread "browser-viewer-listener"); never returns.
[[noreturn]] void browser_viewer_accept(std::shared_ptr<BrowserViewerEndpoint> endpoint, int listener);

// One connection: the request, its answer, then the close.
void serve_browser_viewer_connection(const std::shared_ptr<BrowserViewerEndpoint>& endpoint, int fd);

// Reads, checks and answers one request; an internal error text, which the
// caller drops, when the connection ends without an answer.
std::optional<std::string> handle_browser_viewer_http(int fd, BrowserViewerEndpoint& endpoint);

// The status line, Content-Type, Content-Length, Cache-Control and
// Connection headers, then the compact body.
std::optional<std::string> write_browser_viewer_response(int fd, int status, const Json& body);

// Reads and drops up to `announced` bytes for at most 1 s, counting the
// `buffered` ones that came with the header.
void drain_request_body(int fd, uint64_t announced, size_t buffered = 0);

// Whether a viewer may send `method`.
bool is_viewer_command(const std::string& method);

// The params a viewer's command is forwarded with: `params` (an object, or
// null / absent for none) without the caller-identity members, bound to the
// attachment. nullopt when `params` is neither.
std::optional<Json> bind_viewer_params(const Json* params, const BrowserViewerAttachment& attachment);

}  // namespace qm::browser
