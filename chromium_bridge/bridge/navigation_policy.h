// The policies both client classes decide by: which main-frame navigations
// and tab openings go ahead, which URLs may be fetched as downloads,
// whether a page may open a popup (and the popup's window and client), and
// how an authentication challenge leaves the engine's IO thread.
#pragma once

#include <cstdint>
#include <utility>

#include "platform/cef/cef_browser.h"
#include "platform/cef/cef_callback.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_request.h"
#include "platform/cef/cef_string.h"
#include "platform/cef/cef_types.h"
#include "platform/counted_object.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumBrowser;

// True when the engine may fetch `url` as a download.
bool IsAllowedDownloadURL(const CefString& url);
// True cancels the navigation. Sub-frame navigations are never filtered.
bool ShouldBlockTopLevelNavigation(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefRequest> request, bool user_gesture);
// True cancels the open.
bool ShouldBlockOpenURL(CefRefPtr<CefBrowser> browser, const CefString& url, bool user_gesture);
// True cancels the popup; false lets the engine create it with the window
// information and client filled in here.
bool ConfigurePopup(QuillmoretChromiumBrowser* browser_object, CefRefPtr<CefBrowser> opener, int popup_id,
                    const CefString& target_url, bool user_gesture, const CefPopupFeatures& features,
                    CefWindowInfo& window_info, CefRefPtr<CefClient>& client, bool* no_javascript_access);
// Drops a pending popup (opener browser identifier, engine popup id) and
// its live count; nothing for a key that is not pending.
void CancelPendingPopup(std::pair<int32_t, int> key);
// IO thread: hands the challenge to the main thread (the browser object is
// only referred to weakly there); false when the engine is to cancel it at
// once.
bool DispatchAuthRequestToMain(const qm::platform::Weak<QuillmoretChromiumBrowser>& browser_object,
                               CefRefPtr<CefBrowser> browser, const CefString& origin_url, bool is_proxy,
                               const CefString& host, int port, const CefString& realm, const CefString& scheme,
                               CefRefPtr<CefAuthCallback> callback);

}  // namespace qm::chromium_bridge
