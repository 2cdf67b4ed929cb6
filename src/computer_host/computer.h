// The computer host's shared state: every computer (desktop session) of one
// user, each behind its own lock, the viewer grants and the clock the lease,
// idle and grant rules read.
//
// Lock order: `computers_lock` only to look up or copy out records, never
// while a computer's lock is taken; then one computer's `lock`; then
// `viewer_grants_lock`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace qm::computer {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;

// The live backend of a computer: an RFB connection with its desktop
// processes, or a native session. Dropping it ends the session and its
// children.
class ComputerBackend {
 public:
  enum class Kind { kRfb, kNative };
  virtual ~ComputerBackend() = default;
  virtual Kind kind() const = 0;
  // The X display of an RFB session that runs its own display (":N").
  virtual std::optional<std::string> display_name() const { return std::nullopt; }
  // The X authority file of such a display.
  virtual std::optional<std::string> xauthority_path() const { return std::nullopt; }
  // `input.target` of the status document.
  virtual Json input_target() const {
    Json t = Json::object();
    t["kind"] = "desktop";
    return t;
  }
  // `input.notice`: a native session's notice, null otherwise.
  virtual Json input_notice() const { return nullptr; }
};

struct ComputerSetup {
  std::string stage;  // "installing", "starting", "locked", "error", ...
  std::string message;
};

struct ComputerController {
  std::string actor;  // participant id; "viewer:..." is the person at the viewer
  Instant since;
};

struct Recording;  // a running recording (frames folder, counts)

struct Computer {
  std::mutex lock;

  std::optional<std::pair<uint64_t, uint64_t>> cursor;
  std::string computer_id;
  std::string name;
  std::string worktree_path;
  std::string owner;
  std::string backend;  // "native", "desktop" or "vnc"
  std::string state_dir;
  std::string frame_png;
  // The Base64 text of a frame a viewer fetched, with the frame's bytes, so a
  // viewer polling an unchanged frame does not encode it again.
  std::string frame_base64_source;
  std::shared_ptr<const std::string> frame_base64;
  std::vector<Json> artifacts;
  std::vector<Json> action_log;
  std::string intent;
  std::string input_mode = "background";
  std::optional<ComputerSetup> setup;
  std::optional<ComputerController> controller;
  std::optional<std::string> error;
  std::shared_ptr<Recording> recording;
  std::unique_ptr<ComputerBackend> live;
  Instant last_activity{};
  uint64_t generation = 1;
  uint64_t frame_number = 0;
  uint64_t frame_at = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool paused = false;
  bool handoff = false;

  // A computer is live while it is being set up or has a backend.
  bool is_live() const { return setup.has_value() || live != nullptr; }
};

using ComputerHandle = std::shared_ptr<Computer>;

// One bearer grant of the live viewer.
struct ComputerViewerGrant {
  std::string computer_id;
  std::string worktree_path;
  std::string actor;  // "viewer:<uuid>", the person at this viewer
  Instant issued_at;
  std::optional<Instant> last_frame_at;
};

struct ComputerHostState {
  std::string home;

  std::mutex computers_lock;
  std::map<std::string, ComputerHandle> computers;

  std::mutex viewer_grants_lock;
  std::map<std::string, ComputerViewerGrant> viewer_grants;

  uint16_t viewer_port = 0;
  uint16_t screen_sharing_port = 5900;

  // Housekeeping's last capture of each computer in setup (its thread only).
  std::map<std::string, Instant> setup_captures;

  // The monotonic clock of leases, idle stops and grant expiry; tests
  // replace it to cross those boundaries without waiting.
  std::function<Instant()> now = [] { return Clock::now(); };

  // Copies of the records, taken under the map lock.
  std::vector<ComputerHandle> snapshot();
  ComputerHandle find(const std::string& id);
};

// Whole seconds elapsed from `since` to `now` (0 when `now` is earlier).
uint64_t whole_seconds_between(Instant since, Instant now);

}  // namespace qm::computer
