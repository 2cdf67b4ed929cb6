// The external message pump that drives the engine from the main run loop:
// one timer of at most 33 ms on the main run loop, and a guard that turns a
// request made from inside a pass into one fresh pass afterwards.
#pragma once

#include <cstdint>

namespace qm::chromium_bridge {

// The idle request: keep a pending timer, else arm the 33 ms one.
inline constexpr int64_t kIdlePumpDelay = 2147483647;

// Sets the pump up on the calling (main) thread, right before CefInitialize.
void InitializeMessagePump();
// Tears the pump down: after a failed CefInitialize and before CefShutdown.
void InvalidateScheduledMessagePumpWork();
// From any thread: has the pump's owner thread schedule work in `delay_ms`;
// nothing while no pump is set up.
void PostMessagePumpWork(int64_t delay_ms);
// One guarded pass of the engine's work (main thread).
void DoMessagePumpWork();

}  // namespace qm::chromium_bridge
