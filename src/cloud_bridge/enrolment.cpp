/*
 * Changes the workspace records when a Mac registers or relay settings arrive. Both functions hold
 * the registry lock from lookup through saving, so other holders of that lock see no half-made
 * change, and both return the save's result.
 */
#include "cloud_bridge/enrolment.h"

#include "base/paths.h"
#include "cloud_bridge/shared/ids.h"

namespace qm::cloud_bridge {

TextError register_mirror(CloudBridgeState& state, const MirrorRegistration& r) {
  std::lock_guard<std::mutex> guard(state.records_lock);
  auto& workspaces = state.records.workspaces;
  // Keys are compared as IDs one by one, because a map lookup would miss the same UUID in another
  // spelling. store_relay_settings below does need the exact key.
  auto it = workspaces.begin();
  while (it != workspaces.end() && !cloud_ids_equal(it->first, r.workspace_id)) ++it;
  if (it == workspaces.end()) {
    Workspace fresh;
    fresh.id = r.workspace_id;
    fresh.root = r.root;
    fresh.owner_client_id = r.client_id;
    it = workspaces.emplace(r.workspace_id, std::move(fresh)).first;
  } else if (path_components(it->second.root) != path_components(r.root)) {
    return std::string("Workspace root changed; reconnect with a new identity");
  } else if (it->second.owner_client_id.empty() && !it->second.relay) {
    // A workspace without an owner goes to the first Mac that registers, but only while no relay
    // is set.
    it->second.owner_client_id = r.client_id;
  }
  Workspace& workspace = it->second;

  Mirror mirror;
  // Starting from the old mirror keeps the fields not assigned below, such as the acknowledged
  // generation. A first registration starts from defaults.
  if (auto previous = workspace.mirrors.find(r.client_id); previous != workspace.mirrors.end()) {
    mirror = previous->second;
  }
  mirror.client_id = r.client_id;
  mirror.device = r.device;
  mirror.token = r.token;
  mirror.automatic = r.automatic;
  mirror.commands = r.commands;
  workspace.mirrors[r.client_id] = std::move(mirror);
  return save_registry(state);
}

TextError store_relay_settings(CloudBridgeState& state, const std::string& workspace_id, const Config& relay) {
  std::lock_guard<std::mutex> guard(state.records_lock);
  auto it = state.records.workspaces.find(workspace_id);
  if (it == state.records.workspaces.end()) return std::string("Unknown workspace");
  Workspace& workspace = it->second;
  const bool unchanged = workspace.relay && workspace.relay->api_origin == relay.api_origin &&
                         workspace.relay->runtime_token == relay.runtime_token;
  if (!unchanged) {
    // Retired sessions keep their key and content but lose their attachment, so none still names
    // an active Mac. Storing the same origin and token again skips this and leaves live sessions
    // alone.
    for (auto& [key, session] : workspace.sessions) {
      session.active_client_id.reset();
      session.active_user_id.reset();
      session.active_device_id.reset();
      workspace.retired_sessions[key] = std::move(session);
    }
    workspace.sessions.clear();
    workspace.registry_revision = 0;
  }
  workspace.relay = relay;
  return save_registry(state);
}

}  // namespace qm::cloud_bridge
