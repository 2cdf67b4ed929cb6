// The host's viewer endpoint: one loopback HTTP listener per host process,
// and the attachments that give each viewer a bearer token for it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "browser_host/state.h"

namespace qm::browser {

// An attachment unused for this long is expired.
inline constexpr std::chrono::seconds kViewerAttachmentIdleLimit{120};
inline constexpr size_t kMaxViewerAttachments = 128;
inline constexpr int kMaxViewerConnections = 32;

// One viewer's grant: its token is the key of the endpoint's table.
struct BrowserViewerAttachment {
  std::string browser_id;
  std::string viewer_id;
  std::chrono::steady_clock::time_point last_activity;
  Json session_id;
  Json runtime_generation;
  Json worktree_path;
};

struct BrowserViewerEndpoint {
  uint16_t port = 0;
  std::string socket_path;  // the host's own socket
  std::mutex attachments_lock;
  std::map<std::string, BrowserViewerAttachment> attachments;
  std::atomic<int> active_viewer_connections{0};
};

// Drops attachments idle for kViewerAttachmentIdleLimit; the caller holds
// attachments_lock.
void prune_viewer_attachments(BrowserViewerEndpoint& endpoint, std::chrono::steady_clock::time_point now);

// 32 random bytes as 64 lower-case hexadecimal digits; nullopt when the
// generator fails.
std::optional<std::string> new_viewer_token();

// "browser.viewer.endpoint": starts the listener when there is none,
// attaches a viewer to the page the params select (through the host's own
// socket) and grants it a token: {"port", "token", "browser_id",
// "viewer_id", "session_id", "generation", "idle_timeout_seconds"}.
std::variant<Json, std::string> open_browser_viewer_endpoint(BrowserHostState& state, const Json& params);

}  // namespace qm::browser
