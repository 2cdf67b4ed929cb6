#include "cloud_bridge/registry.h"

namespace qm::cloud_bridge {

class CloudBridgeState {};

std::shared_ptr<CloudBridgeState> new_cloud_bridge_state() { return std::make_shared<CloudBridgeState>(); }

}  // namespace qm::cloud_bridge
