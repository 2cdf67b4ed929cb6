// Shutdown of the bridge: the synchronous form, refused while any browser is
// live, and the asynchronous form that closes every browser first.
#pragma once

#include "chromium_bridge/include/quillmoret_chromium_bridge.h"

namespace qm::chromium_bridge {

bool Shutdown();
bool BeginShutdown(QuillmoretChromiumShutdownCompletion completion, void* context);
// When an asynchronous shutdown is under way and no browser is live,
// queues its final step once. Called after every event that can lower the
// live count.
void MaybeCompleteTermination();

}  // namespace qm::chromium_bridge
