// The daemon's side of the browser host socket: the health probe and the
// one-shot client that sends one request and reads its reply. The host uses
// the client too, to send requests to its own socket.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/process.h"

namespace qm::browser {

// A reply's "result" as JSON text, ready to be written on as it stands.
struct BrowserResultText {
  std::string text;
};

// The result, the failure as text, or (when asked for) the result's text.
using BrowserHostOutcome = std::variant<Json, std::string, BrowserResultText>;

// The protocol the host must speak for the daemon to use it.
inline constexpr uint64_t kBrowserHostProtocol = 1;
inline constexpr const char* kIncompatibleBrowserHostText =
    "The running browser host uses an incompatible protocol; close its sessions before upgrading it";

// Sends "browser.hostStatus" (2 s each way) and gives the host's status
// object when it speaks protocol 1; otherwise the reason as text.
BrowserHostOutcome probe_browser_host(const std::string& socket_path);

// How long call_browser_host waits for the reply of `method`: the methods
// that create a browser can wait for a runtime and a Chromium start on the
// host's side (1000 s); every other one at most the host's slowest verb
// (150 s).
std::chrono::seconds browser_host_read_timeout(const std::string& method);

// One request {"id": new UUID, "method", "params"} on a fresh connection:
// the reply's "result", or its error "message" (or the failure to reach the
// host) as text. With `result_as_text` the result comes as its JSON text, so
// a large one is passed on without being built and written again.
BrowserHostOutcome call_browser_host(const std::string& socket_path, const std::string& method, const Json& params,
                                     bool result_as_text = false);

// call_browser_host when a connection to the socket can be made; nullopt
// (nothing was sent) when it cannot.
std::optional<BrowserHostOutcome> call_browser_host_if_listening(const std::string& socket_path,
                                                                 const std::string& method, const Json& params,
                                                                 bool result_as_text = false);

// The child step of the services the daemon starts detached (the browser
// host, the computer host, the daemon of `proxy`): base/process runs it for
// a SpawnSpec with `detached` set.
using ::qm::detach_child_pre_exec;

}  // namespace qm::browser
