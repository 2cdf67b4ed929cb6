// Shutdown of the bridge: the synchronous form, refused while any browser is
// live, and the asynchronous form that closes every browser first.
#pragma once

#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "platform/cef/cef_browser.h"

namespace qm::chromium_bridge {

bool Shutdown();
bool BeginShutdown(QuillmoretChromiumShutdownCompletion completion, void* context);
// When an asynchronous shutdown is under way and no browser is live,
// queues its final step once. Called after every event that can lower the
// live count.
void MaybeCompleteTermination();

// Closes the browser with force.
void ForceCloseBrowser(CefRefPtr<CefBrowser> browser);
// For a browser or popup whose owner asked to close before its creation
// callback: ForceCloseBrowser, posted as a task to the engine's UI thread.
void CloseBrowserAfterCreation(CefRefPtr<CefBrowser> browser);

}  // namespace qm::chromium_bridge
