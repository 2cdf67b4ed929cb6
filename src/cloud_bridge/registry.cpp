/*
 * Loads the registry when the bridge state is made, looks up workspaces and job routes in it, and
 * writes it back whole. A load that has to leave a bad file in place stores a refusal text in the
 * state, and save_registry checks that text before it touches the disk. The two workspace finders
 * take the registry lock and return copies; save_registry, load_job_route and spill_job_routes
 * take no lock and rely on the caller's. Job routes overflow from memory into one file each, so a
 * route lookup tries memory first and then the disk.
 */
#include "cloud_bridge/registry.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "cloud_bridge/shared/ids.h"

namespace qm::cloud_bridge {
namespace {

constexpr const char kRecordsFile[] = "records.json";

// Being a UUID is not enough: the text must already be in the spelling that canonical_uuid_text
// gives back.
bool is_canonical_uuid(const std::string& text) {
  auto canonical = canonical_uuid_text(text);
  return canonical && *canonical == text;
}

// Workspace ids name folders and travel in URLs; only canonical UUIDs do.
void drop_workspaces_without_uuid(Records& records) {
  size_t dropped = 0;
  for (auto it = records.workspaces.begin(); it != records.workspaces.end();) {
    if (is_canonical_uuid(it->first) && is_canonical_uuid(it->second.id)) {
      ++it;
      continue;
    }
    // erase returns the next entry, so only the branch that keeps an entry advances the iterator.
    // The file is not rewritten here; the next save leaves the dropped workspaces out.
    it = records.workspaces.erase(it);
    ++dropped;
  }
  if (dropped > 0) {
    log_line("cloud bridge registry: skipped " + std::to_string(dropped) +
             " workspace(s) whose key or id is not a canonical UUID");
  }
}

}  // namespace

std::string workspace_folder(const std::string& bridge_dir, const std::string& workspace_id) {
  return join_path(bridge_dir, workspace_id);
}

TextError ensure_bridge_folder(const std::string& dir) {
  std::string why;
  if (ensure_private_dir(dir, &why)) return std::nullopt;
  return why;
}

Records load_bridge_records(const std::string& bridge_dir, std::string* write_refusal) {
  const std::string path = join_path(bridge_dir, kRecordsFile);
  std::string text;
  if (int err = read_file(path, text); err != 0) {
    // A missing file is the normal first start, so no refusal is set and the first save can create
    // it.
    if (err == ENOENT) return {};
    const std::string why = "cannot read " + path + ": " + system_error_text(err);
    log_line("cloud bridge registry: " + why + "; starting empty and leaving the file as it is");
    if (write_refusal) *write_refusal = "The cloud bridge registry is not saved: " + why;
    return {};
  }
  std::string error;
  auto records = parse_bridge_records(text, &error);
  if (!records) {
    log_line("cloud bridge registry: " + path + " is unreadable (" + error + ")");
    // Once the damaged file is moved aside its name is free, and later saves may write a new one.
    // Only an empty result, meaning the move failed, blocks them.
    if (move_state_file_aside(path).empty() && write_refusal) {
      *write_refusal = "The cloud bridge registry is not saved: " + path + " could not be moved aside";
    }
    return {};
  }
  drop_workspaces_without_uuid(*records);
  return std::move(*records);
}

TextError save_bridge_records(const std::string& bridge_dir, const Records& records) {
  if (auto refused = ensure_bridge_folder(bridge_dir)) return refused;
  // Serialised in full before the file is replaced, so a workspace root that cannot be written
  // leaves the old records.json intact.
  auto text = write_bridge_records(records);
  if (!text.ok()) return text.error();
  if (int err = write_file_atomically(join_path(bridge_dir, kRecordsFile), text.value(), 0600); err != 0) {
    return os_error_text(err);
  }
  return std::nullopt;
}

std::shared_ptr<CloudBridgeState> new_cloud_bridge_state(std::string bridge_dir) {
  auto state = std::make_shared<CloudBridgeState>();
  state->epoch = new_uuid_v4();
  // Must run before the next line moves `bridge_dir` away.
  if (!bridge_dir.empty()) state->records = load_bridge_records(bridge_dir, &state->records_write_refusal);
  state->bridge_dir = std::move(bridge_dir);
  return state;
}

// A refusal or failed write does not undo the caller's change: `state.records` keeps it in memory
// while the file stays behind.
TextError save_registry(CloudBridgeState& state) {
  if (state.bridge_dir.empty()) return std::string("The cloud bridge folder is unavailable; see the daemon log");
  if (!state.records_write_refusal.empty()) return state.records_write_refusal;
  return save_bridge_records(state.bridge_dir, state.records);
}

TextResult<Workspace> find_local_bridge(CloudBridgeState& state, std::string_view workspace_id) {
  std::lock_guard<std::mutex> guard(state.records_lock);
  // Scans instead of looking up the key, because cloud_ids_equal may accept an id that differs
  // from the key byte for byte.
  for (const auto& [key, workspace] : state.records.workspaces) {
    if (cloud_ids_equal(workspace.id, workspace_id)) return workspace;
  }
  return TextResult<Workspace>::failure("Cloud workspace has no local bridge");
}

TextResult<Workspace> find_local_bridge_without_sessions(CloudBridgeState& state, std::string_view workspace_id) {
  std::lock_guard<std::mutex> guard(state.records_lock);
  for (const auto& [key, workspace] : state.records.workspaces) {
    if (!cloud_ids_equal(workspace.id, workspace_id)) continue;
    // Copied field by field so the sessions are never duplicated under the lock. A field added to
    // Workspace must be added here too, or callers get its default.
    Workspace head;
    head.id = workspace.id;
    head.root = workspace.root;
    head.mirrors = workspace.mirrors;
    head.latest = workspace.latest;
    head.owner_client_id = workspace.owner_client_id;
    head.relay = workspace.relay;
    head.registry_revision = workspace.registry_revision;
    return head;
  }
  return TextResult<Workspace>::failure("Cloud workspace has no local bridge");
}

TextResult<std::string> job_route_path(const std::string& bridge_dir, std::string_view route_id) {
  // Every accepted spelling of an id leads to the same file. The first two characters pick the
  // subfolder: an id starting with 3f lands in job-routes/3f.
  auto id = canonical_uuid_text(route_id);
  if (!id) return TextResult<std::string>::failure("Invalid job identity");
  return join_path(join_path(join_path(bridge_dir, "job-routes"), id->substr(0, 2)), *id + ".json");
}

TextResult<std::optional<JobRoute>> load_job_route(const std::string& bridge_dir, const Records& records,
                                                   std::string_view route_id) {
  using Found = TextResult<std::optional<JobRoute>>;
  for (const auto& [key, route] : records.jobs) {
    if (cloud_ids_equal(route.id, route_id)) return Found(std::optional<JobRoute>(route));
  }
  auto path = job_route_path(bridge_dir, route_id);
  if (!path.ok()) return Found::failure(path.error());
  std::string text;
  if (int err = read_file(path.value(), text); err != 0) {
    // Only a missing file means "no such route"; other read errors and unparsable content are
    // failures, so callers can tell the two apart.
    if (err == ENOENT) return Found(std::optional<JobRoute>());
    return Found::failure(os_error_text(err));
  }
  std::string error;
  auto route = parse_job_route(text, &error);
  if (!route) return Found::failure(error);
  return Found(std::move(route));
}

// The pair views the route's own id, so it must not outlive the route. Time decides first: (5,
// "b") sorts before (7, "a"), and (5, "a") before (5, "b").
std::pair<uint64_t, std::string_view> local_job_sort_key(const JobRoute& route) {
  return {route.created_at, route.id};
}

bool compare_local_jobs(const JobRoute& a, const JobRoute& b) { return local_job_sort_key(a) < local_job_sort_key(b); }

TextError spill_job_routes(const std::string& bridge_dir, Records& records) {
  const size_t n = records.jobs.size();
  if (n < kRoutesKeptInRecords) return std::nullopt;
  // Sorts iterators, not routes. Erasing from a map invalidates only the erased entry's iterator,
  // so the rest of `order` stays usable through the loop below.
  std::vector<std::map<std::string, JobRoute>::iterator> order;
  order.reserve(n);
  for (auto it = records.jobs.begin(); it != records.jobs.end(); ++it) order.push_back(it);
  std::sort(order.begin(), order.end(), [](auto a, auto b) { return compare_local_jobs(a->second, b->second); });
  const std::string routes_dir = join_path(bridge_dir, "job-routes");
  // With 512 routes this spills 512 - 511 = 1, with 600 it spills 89. The early return above keeps
  // the unsigned subtraction from wrapping.
  for (size_t i = 0; i < n - (kRoutesKeptInRecords - 1); ++i) {
    auto it = order[i];
    auto path = job_route_path(bridge_dir, it->second.id);
    if (!path.ok()) return path.error();
    // Outermost first, so each level gets the private-folder check, not just the innermost.
    for (const std::string& dir : {bridge_dir, routes_dir, parent_path(path.value())}) {
      if (auto refused = ensure_bridge_folder(dir)) return refused;
    }
    if (int err = write_file_atomically(path.value(), write_job_route(it->second), 0600); err != 0) {
      return os_error_text(err);
    }
    // Dropped only after its file is written, so a failed write leaves the route in memory.
    // records.json still lists it until the caller saves.
    records.jobs.erase(it);
  }
  return std::nullopt;
}

}  // namespace qm::cloud_bridge
