// Placeholder until download capture is built: no message is of interest.
#include "chromium_bridge/bridge/devtools_method_scanner.h"

namespace qm::chromium_bridge {

bool ShouldInspectIncomingDevToolsMessage(const void* message, size_t size) { return false; }

}  // namespace qm::chromium_bridge
