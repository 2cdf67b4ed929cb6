// Fail-closed placeholders until the full policy is built: no download is
// allowed, a URL that may not load at top level is blocked without
// offering it to another application, every popup is cancelled and every
// authentication challenge is refused.
#include "chromium_bridge/bridge/navigation_policy.h"

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/bridge/shutdown.h"

namespace qm::chromium_bridge {

bool IsAllowedDownloadURL(const CefString& url) { return false; }

bool ShouldBlockTopLevelNavigation(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                   CefRefPtr<CefRequest> request, bool user_gesture) {
  if (frame && !frame->IsMain()) return false;
  if (!request) return true;
  return !IsAllowedTopLevelURL(request->GetURL());
}

bool ShouldBlockOpenURL(CefRefPtr<CefBrowser> browser, const CefString& url, bool user_gesture) {
  if (url.empty()) return false;
  return !IsAllowedTopLevelURL(url);
}

bool ConfigurePopup(QuillmoretChromiumBrowser* browser_object, CefRefPtr<CefBrowser> opener, int popup_id,
                    const CefString& target_url, bool user_gesture, const CefPopupFeatures& features,
                    CefWindowInfo& window_info, CefRefPtr<CefClient>& client, bool* no_javascript_access) {
  return true;
}

void CancelPendingPopup(std::pair<int32_t, int> key) {
  if (g_pending_popups.erase(key) == 0) return;
  g_live_browser_count.fetch_sub(1, std::memory_order_acq_rel);
  MaybeCompleteTermination();
}

bool DispatchAuthRequestToMain(const qm::platform::Weak<QuillmoretChromiumBrowser>& browser_object,
                               CefRefPtr<CefBrowser> browser, const CefString& origin_url, bool is_proxy,
                               const CefString& host, int port, const CefString& realm, const CefString& scheme,
                               CefRefPtr<CefAuthCallback> callback) {
  return false;
}

}  // namespace qm::chromium_bridge
