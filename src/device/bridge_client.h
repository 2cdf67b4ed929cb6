// One HTTP/1.1 exchange with the device bridge's managed routes.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "device/device_bridge.h"

namespace qm::device {

inline constexpr size_t kBridgeAnswerLimit = 32 * 1024 * 1024;

// Sends `method path` with the bearer token and the compact JSON `body` (or
// none) to 127.0.0.1 at the bridge's port and reads the answer to the end
// of the connection (at most 32 MiB). A 200 answer gives its JSON body;
// any other status fails with the body's `error` text, or "Device bridge
// request failed".
Result<Json> device_bridge_request(const DeviceBridgeValues& bridge, const std::string& method,
                                   const std::string& path, const std::optional<Json>& body);

}  // namespace qm::device
