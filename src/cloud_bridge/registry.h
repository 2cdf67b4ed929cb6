// The cloud bridge's registry (records.json) and the bridge state that the
// daemon's shared state holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json.h"

namespace qm::cloud_bridge {

// Relay settings of a workspace.
struct Config {
  std::string api_origin;
  std::string runtime_token;
};

// One Mac that mirrors a workspace.
struct Mirror {
  std::string client_id;
  std::string device;
  std::string token;
  bool automatic = false;
  bool commands = false;
  std::optional<std::string> acknowledged;
  std::optional<std::string> acknowledged_epoch;
  uint64_t acknowledged_revision = 0;
  std::optional<std::string> requested;
  std::optional<std::string> acknowledged_status;
  uint64_t conflict_count = 0;
};

// One shared conversation of a workspace.
struct Session {
  std::string id;
  Json native_reference;  // may be null
  uint64_t epoch = 0;
  std::optional<std::string> active_client_id;
  std::optional<std::string> active_user_id;
  std::optional<std::string> active_device_id;
};

struct Workspace {
  std::string id;
  std::string root;
  std::map<std::string, Mirror> mirrors;
  std::optional<std::string> latest;
  std::string owner_client_id;
  std::optional<Config> relay;
  std::map<std::string, Session> sessions;
  std::map<std::string, Session> retired_sessions;
  uint64_t registry_revision = 0;
};

// The route of one local command job.
struct JobRoute {
  std::string id;
  std::string workspace;
  std::string client_id;
  std::string origin;
  Json body;
  std::optional<std::string> shared_session_id;
  Json admission;  // null when absent
  uint64_t created_at = 0;
  std::optional<std::pair<std::string, std::string>> native_identity;  // provider, session id
};

struct Records {
  std::map<std::string, Workspace> workspaces;
  std::map<std::string, JobRoute> jobs;
};

// Parses the content of records.json. Strict on required members and types:
// any fault gives nullopt, so a damaged file never yields half a registry.
std::optional<Records> parse_bridge_records(std::string_view text);

// Reads records.json in `bridge_dir`; empty Records when it cannot be read
// or parsed. Reports nothing and never touches the file.
Records load_bridge_records(const std::string& bridge_dir);

class CloudBridgeState {
 public:
  std::string bridge_dir;  // empty: no usable folder, the bridge stays off
  std::string epoch;       // random UUID made with the state
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();

  // The registry lock: every read and every read-change-save of `records`.
  std::mutex records_lock;
  Records records;

  std::mutex capture_locks_lock;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> capture_locks;
  std::atomic<uint64_t> capture_revision{1};

  std::mutex running_relays_lock;
  std::set<std::string> running_relays;

  std::mutex conversation_locks_lock;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> conversation_locks;

  std::atomic<uint64_t> last_activity_ms{0};
  std::atomic<bool> idle_watcher_started{false};
  std::atomic<bool> sync_pending{false};
  std::atomic<bool> sync_running{false};
};

// Creates the bridge state for `bridge_dir`, loading its records.json (an
// empty folder name loads nothing).
std::shared_ptr<CloudBridgeState> new_cloud_bridge_state(std::string bridge_dir = {});

}  // namespace qm::cloud_bridge
