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
#include "browser_host/frames.h"

namespace qm::browser {

using BrowserHostOutcome = std::variant<Json, std::string>;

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
// host) as text.
BrowserHostOutcome call_browser_host(const std::string& socket_path, const std::string& method, const Json& params);

// call_browser_host when a connection to the socket can be made; nullopt
// (nothing was sent) when it cannot.
std::optional<BrowserHostOutcome> call_browser_host_if_listening(const std::string& socket_path,
                                                                 const std::string& method, const Json& params);

// The result is passed on as the host wrote it (BrowserResultText).
using BrowserHostTextOutcome = std::variant<BrowserResultText, std::string>;

// call_browser_host and call_browser_host_if_listening with the result as
// its text.
BrowserHostTextOutcome call_browser_host_text(const std::string& socket_path, const std::string& method,
                                              const Json& params);
std::optional<BrowserHostTextOutcome> call_browser_host_text_if_listening(const std::string& socket_path,
                                                                          const std::string& method,
                                                                          const Json& params);
// The outcome with its result read as JSON.
BrowserHostOutcome parse_browser_host_outcome(BrowserHostTextOutcome outcome);

// The child step of the services the daemon starts detached (the browser
// host, the computer host, the daemon of `proxy`): base/process runs it for
// a SpawnSpec with `detached` set.
using ::qm::detach_child_pre_exec;

}  // namespace qm::browser
