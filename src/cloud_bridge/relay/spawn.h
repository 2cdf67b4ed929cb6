// Starting a workspace's relay thread, for the daemon's start-up and for
// the method that enables a relay.
#pragma once

#include <memory>
#include <string>

#include "cloud_bridge/registry.h"
#include "cloud_bridge/relay/timings.h"

namespace qm::cloud_bridge {

// Starts the workspace's relay thread unless one runs already (its id is in
// `running_relays`). A thread or runtime that cannot start takes the id out
// again and logs, so a later enable can retry.
void spawn_relay_thread(const std::shared_ptr<CloudBridgeState>& state, const std::string& workspace_id,
                        RelayTimings timings = {});

// One relay thread for each registered workspace with relay settings; the
// ids are collected under the registry lock, the threads started after it.
void spawn_relay_threads(const std::shared_ptr<CloudBridgeState>& state);

}  // namespace qm::cloud_bridge
