#pragma once

#include <memory>

namespace qm::cloud_bridge {

class CloudBridgeState;

// Creates the empty CloudBridgeState held by ServerState.
std::shared_ptr<CloudBridgeState> new_cloud_bridge_state();

}  // namespace qm::cloud_bridge
