// The opener's side of popups, as far as it goes while every popup is
// cancelled before it exists: the table stays empty, so no popup is ever
// ready, and the callbacks are only stored.
#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/popups.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/bridge/shutdown.h"

namespace qm::chromium_bridge {

void CancelPendingPopupsForOpener(int32_t opener_id) {
  int removed = 0;
  for (auto it = g_pending_popups.begin(); it != g_pending_popups.end();) {
    if (it->first == opener_id) {
      it = g_pending_popups.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  if (removed == 0) return;
  g_live_browser_count.fetch_sub(removed, std::memory_order_acq_rel);
  MaybeCompleteTermination();
}

void QuillmoretChromiumBrowser::setPopupStateCallback(QuillmoretChromiumPopupStateCallback stateCallback,
                                                      void* stateContext,
                                                      QuillmoretChromiumPopupDevToolsCallback devToolsCallback,
                                                      void* devToolsContext) {
  _popupStateCallback = stateCallback;
  _popupStateContext = stateContext;
  _popupDevToolsCallback = devToolsCallback;
  _popupDevToolsContext = devToolsContext;
}

bool QuillmoretChromiumBrowser::isPopupReady(int64_t popupID) { return false; }

bool QuillmoretChromiumBrowser::sendPopupDevToolsData(const NSData* data, int64_t popupID) { return false; }

bool QuillmoretChromiumBrowser::focusPopup(int64_t popupID) { return false; }

bool QuillmoretChromiumBrowser::closePopup(int64_t popupID) { return false; }

void QuillmoretChromiumBrowser::popupWindowFocusChanged(const qm::platform::Notification& notification) {}

}  // namespace qm::chromium_bridge
