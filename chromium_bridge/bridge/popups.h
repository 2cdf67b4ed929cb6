// The bridge-wide side of popups.
#pragma once

#include <cstdint>

#include "platform/cef/cef_browser.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge {

// Drops every pending popup of the opener, with its live count; when any
// went, a begun shutdown may complete.
void CancelPendingPopupsForOpener(int32_t opener_id);
// The window of the view the browser's host gives as its window handle;
// null without a browser or view.
NSWindow* WindowForBrowser(CefRefPtr<CefBrowser> browser);
// The window of a browser in g_created_browsers; null when it is not there
// or has no window.
NSWindow* WindowOfLiveBrowser(int32_t browser_id);

}  // namespace qm::chromium_bridge
