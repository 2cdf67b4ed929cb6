#include "chromium_bridge/runtime/message_pump.h"

#include "platform/cef/cef_app.h"

namespace qm::chromium_bridge {

// The pump's timer and re-entry guard come with the run-loop timers; until
// then a pass is one plain call of the engine's work.
void InitializeMessagePump() {}

void InvalidateScheduledMessagePumpWork() {}

void DoMessagePumpWork() { CefDoMessageLoopWork(); }

}  // namespace qm::chromium_bridge
