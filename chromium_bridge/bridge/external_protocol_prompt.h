// The prompt that offers a URL the bridge will not load to another
// application, by the URL's scheme.
#pragma once

#include <cstdint>

#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_string.h"

namespace qm::chromium_bridge {

void PresentExternalProtocolPrompt(CefRefPtr<CefBrowser> browser, const CefString& url, bool user_gesture);
// Withdraws the browser's prompt, shown or queued; nothing when it has none.
void CancelExternalProtocolPromptForBrowser(int32_t browser_id);

}  // namespace qm::chromium_bridge
