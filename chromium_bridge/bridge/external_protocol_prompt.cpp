// Placeholders until the prompt is built: nothing is ever offered, so there
// is nothing to withdraw.
#include "chromium_bridge/bridge/external_protocol_prompt.h"

namespace qm::chromium_bridge {

void PresentExternalProtocolPrompt(CefRefPtr<CefBrowser> browser, const CefString& url, bool user_gesture) {}

void CancelExternalProtocolPromptForBrowser(int32_t browser_id) {}

}  // namespace qm::chromium_bridge
