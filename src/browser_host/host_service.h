// The browser-host mode: start-up checks, the single-instance lock, the
// one-request protocol on its socket, and small helpers of the host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/json.h"
#include "browser_host/state.h"

namespace qm::browser {

inline constexpr uint64_t kBrowserHostProtocolVersion = 1;
inline constexpr int kMaxBrowserHostConnections = 64;

// Starts up and serves forever; returns only the text of a start-up failure.
std::string run_browser_host(const std::string& socket_path);

// One connection: one request frame, one reply frame. Takes the stream.
void serve_browser_host_client(const std::shared_ptr<BrowserHostState>& state, int fd);

Json browser_capabilities_json();

// Seconds since the epoch by the real-time clock; 0 before 1970.
uint64_t unix_time_secs();

// A private state folder: created 0700 with missing parents, or an existing
// real directory of this user without group or other bits (never chmod-ed).
std::optional<std::string> ensure_browser_state_dir(const std::string& path);

// True only when <home>/policy.json is a JSON object whose
// "unsandboxed_fallback" is true.
bool read_unsandboxed_fallback_policy(const std::string& home);

// Holds a lifecycle key; the key is free again when the guard goes.
class BrowserLifecycleGuard {
 public:
  BrowserLifecycleGuard(BrowserHostState& state, std::string key) : state_(&state), key_(std::move(key)) {}
  BrowserLifecycleGuard(BrowserLifecycleGuard&& other) noexcept : state_(other.state_), key_(std::move(other.key_)) {
    other.state_ = nullptr;
  }
  BrowserLifecycleGuard(const BrowserLifecycleGuard&) = delete;
  BrowserLifecycleGuard& operator=(const BrowserLifecycleGuard&) = delete;
  ~BrowserLifecycleGuard();

 private:
  BrowserHostState* state_;
  std::string key_;
};

// Fails at once (no waiting) when the key is held already.
std::variant<BrowserLifecycleGuard, std::string> begin_browser_lifecycle(BrowserHostState& state,
                                                                         const std::string& key);

// The lock file beside a socket: its extension replaced by "lock".
std::string browser_host_lock_path(const std::string& socket_path);

}  // namespace qm::browser
