// The external message pump that drives the engine from the main run loop.
#pragma once

namespace qm::chromium_bridge {

// Sets the pump up on the calling (main) thread, right before CefInitialize.
void InitializeMessagePump();
// Tears the pump down: after a failed CefInitialize and before CefShutdown.
void InvalidateScheduledMessagePumpWork();
// One guarded pass of the engine's work.
void DoMessagePumpWork();

}  // namespace qm::chromium_bridge
