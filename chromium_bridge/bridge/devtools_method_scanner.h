// The cheap first look at a DevTools message a browser sends back: whether
// it may be one of the download events the capture follows.
#pragma once

#include <cstddef>

namespace qm::chromium_bridge {

bool ShouldInspectIncomingDevToolsMessage(const void* message, size_t size);

}  // namespace qm::chromium_bridge
