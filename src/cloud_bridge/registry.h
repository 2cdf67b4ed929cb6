// The cloud bridge's registry (records.json) and the bridge state that the
// daemon's shared state holds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "cloud_bridge/shared/text_result.h"
#include "wire/rpc.h"

namespace qm::agent_session {
class AgentRegistry;
}
namespace qm::terminal {
class TerminalRegistry;
}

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

// records.json and the route files are read and written here. Reading is
// strict on required members and types: any fault gives nullopt (and the
// fault in `error`, naming a member but never quoting the file), so a
// damaged file never yields half a registry. A member repeated within a
// record fails the parse; a key repeated within a keyed collection
// (workspaces, jobs, mirrors, sessions) keeps its last entry.
std::optional<Records> parse_bridge_records(std::string_view text, std::string* error = nullptr);
std::optional<JobRoute> parse_job_route(std::string_view text, std::string* error = nullptr);

// Compact JSON with each record's members in their fixed order and every
// optional member written (null when empty). Fails only on a workspace root
// that is not UTF-8: "path contains invalid UTF-8 characters".
TextResult<std::string> write_bridge_records(const Records& records);
std::string write_job_route(const JobRoute& route);
// A shared conversation as the claim answers it.
Json write_cloud_session(const Session& session);
// The same as compact text with the members in their order: id,
// native_reference, epoch, active_client_id, active_user_id,
// active_device_id (absent texts as null).
std::string write_cloud_session_text(const Session& session);
// A session object of the cloud API, read field by field: `id` a text,
// `epoch` an unsigned integer and `native_reference` present (any value);
// the three active ids texts, null or absent; other keys ignored. Nothing
// when any of that fails.
std::optional<Session> read_cloud_session(const Json& value);

// Reads records.json in `bridge_dir`. No file means empty Records; content
// that does not parse is moved aside as records.json.corrupt-<seconds> and
// logged; any other read error (a folder at its name) gives empty Records,
// is logged and sets `write_refusal`, the reason saves must not replace the
// file. Workspaces whose key or id is not a canonical UUID are skipped and
// logged.
Records load_bridge_records(const std::string& bridge_dir, std::string* write_refusal = nullptr);

// Creates the bridge folder (0700, parents included) and replaces
// records.json atomically (0600). Gives the error text of the failed step.
TextError save_bridge_records(const std::string& bridge_dir, const Records& records);

// A private folder of the bridge: created 0700 with its parents; an
// existing one must be a real directory of this user without group or other
// bits (it is never chmod-ed). Gives the refusal naming the folder.
TextError ensure_bridge_folder(const std::string& dir);

// The folder of one workspace inside the bridge folder.
std::string workspace_folder(const std::string& bridge_dir, const std::string& workspace_id);

// Carries one request to the Mac of a mirror and waits up to `seconds` for
// its answer (forward_to_attached_mac over the daemon's terminal control).
using MacForwarder = std::function<RpcResult(const std::string& workspace_id, const Mirror& mirror,
                                             const std::string& method, const Json& params, uint64_t seconds)>;

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class CloudBridgeState {
 public:
  std::string bridge_dir;  // empty: no usable folder, the bridge stays off
  std::string epoch;       // random UUID made with the state
  std::chrono::steady_clock::time_point created = std::chrono::steady_clock::now();

  // The registry lock: every read and every read-change-save of `records`.
  std::mutex records_lock;
  Records records;
  // Set at load when records.json exists but could not be read: saves then
  // fail with this text instead of replacing a file we never saw.
  std::string records_write_refusal;

  std::mutex capture_locks_lock;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> capture_locks;
  std::atomic<uint64_t> capture_revision{1};

  // The digest sizes of the generation the last blob read loaded, for any
  // workspace: chunk reads of one generation parse its manifest once.
  struct BlobSizeCache {
    std::string store;
    std::string generation;
    std::shared_ptr<const std::unordered_map<std::string, uint64_t>> sizes;
  };
  std::mutex blob_size_cache_lock;
  BlobSizeCache blob_size_cache;

  std::mutex running_relays_lock;
  std::set<std::string> running_relays;

  // One lock per conversation key, made on first use and kept while the
  // daemon runs (see shared/conversation_locks.h). The map's own lock is
  // held only to find or add an entry.
  std::mutex conversation_locks_lock;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> conversation_locks;

  // The chat runs, bindings and terminals that shared conversations are
  // handed over with. Set once by the daemon's state before any request or
  // relay thread runs; empty in a bridge of its own (nothing to hand over).
  std::weak_ptr<agent_session::AgentRegistry> agents;
  std::weak_ptr<terminal::TerminalRegistry> terminals;

  // Set once by the daemon's state before any request runs; unset, every
  // Mac counts as not connected.
  MacForwarder forward_to_mac;

  // The clock of `created`, the activity record and the idle watcher. Tests
  // in the same process put their own in place before any thread runs.
  MonotonicClock monotonic_now = [] { return std::chrono::steady_clock::now(); };
  // Tests only: called at the start of every sync pass with its reason.
  std::function<void(int reason)> sync_pass_hook;

  std::atomic<uint64_t> last_activity_ms{0};
  std::atomic<bool> idle_watcher_started{false};
  std::atomic<bool> sync_pending{false};
  std::atomic<bool> sync_running{false};
};

// Creates the bridge state for `bridge_dir`, loading its records.json (an
// empty folder name loads nothing).
std::shared_ptr<CloudBridgeState> new_cloud_bridge_state(std::string bridge_dir = {});

// save_bridge_records of the state's registry; the caller holds the
// registry lock. Refuses when the bridge has no folder or the file could
// not be read at start.
TextError save_registry(CloudBridgeState& state);

// A copy of the workspace whose id equals `workspace_id` by cloud_ids_equal,
// or "Cloud workspace has no local bridge". Takes the registry lock.
TextResult<Workspace> find_local_bridge(CloudBridgeState& state, std::string_view workspace_id);
// The same without its shared and retired sessions (left empty), for
// callers that read only the workspace's own fields: the sessions are the
// bulk of a busy workspace.
TextResult<Workspace> find_local_bridge_without_sessions(CloudBridgeState& state, std::string_view workspace_id);

// Job routes beyond the 512 kept in records.json live in
// job-routes/XX/<canonical id>.json. The id must be a UUID in any standard
// spelling, else "Invalid job identity".
TextResult<std::string> job_route_path(const std::string& bridge_dir, std::string_view route_id);
// The route with that id (UUID-aware), from memory first and then from its
// file; nullopt when neither has it. The caller holds the registry lock.
TextResult<std::optional<JobRoute>> load_job_route(const std::string& bridge_dir, const Records& records,
                                                   std::string_view route_id);
// Run before a new route is added: with 512 or more routes in memory, the
// oldest are written to their files and dropped until 511 remain. The first
// failure stops and is returned; routes written before it stay dropped.
TextError spill_job_routes(const std::string& bridge_dir, Records& records);

inline constexpr size_t kRoutesKeptInRecords = 512;

// Routes sort by creation time, then by id bytes.
std::pair<uint64_t, std::string_view> local_job_sort_key(const JobRoute& route);
bool compare_local_jobs(const JobRoute& a, const JobRoute& b);

}  // namespace qm::cloud_bridge
