// The opener's side of popups: the table of its open popups, their life
// reported to the host (1 opened, 2 changed, 3 closed, at most one 3 and
// nothing after it), DevTools both ways through the download filter, and
// focus and close by the popup's identifier.
#include <limits>

#include "chromium_bridge/bridge/agent_download_capture.h"
#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/devtools_method_scanner.h"
#include "chromium_bridge/bridge/popups.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/bridge/shutdown.h"
#include "platform/application.h"

namespace qm::chromium_bridge {

using qm::platform::Ref;

// Keeps one record per open popup in _popupBrowsers, keyed by browser identifier. The engine-side
// handlers change a record first and then call emitPopupStateForIdentifier, which reads it back to
// build the report for the host. Host calls run the other way: they pass isPopupReady and then use
// the browser held in the record. _closingPopupIdentifiers ties both directions together, since a
// popup marked there is no longer ready, has its later changes dropped, and has had its event 3
// sent by closePopup.
NSWindow* WindowForBrowser(CefRefPtr<CefBrowser> browser) {
  if (!browser) return nullptr;
  NSView* view = browser->GetHost()->GetWindowHandle();
  return view ? view->window() : nullptr;
}

// Looks the identifier up in the table of created browsers, so a browser that is gone from it
// gives null just as one without a window does. The permission queue relies on this, because it
// stores identifiers and not browser references.
NSWindow* WindowOfLiveBrowser(int32_t browser_id) {
  const auto found = g_created_browsers.find(browser_id);
  return found == g_created_browsers.end() ? nullptr : WindowForBrowser(found->second);
}

// Drops the popups that this opener has requested but that have not been created yet. With pending
// entries for openers 7, 7 and 9, a call for 7 removes two and leaves the one of 9.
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
  // Pending popups are already counted as live browsers, so their places are given back in one
  // step. A termination waiting for the count to fall may now be able to finish, hence the check
  // straight after.
  g_live_browser_count.fetch_sub(removed, std::memory_order_acq_rel);
  MaybeCompleteTermination();
}

// Replaces both callbacks and contexts together, then reports the popups that are already open as
// event 1, so a host that registers late still learns of them. These reports arrive before this
// method returns, so the contexts must be usable by then.
void QuillmoretChromiumBrowser::setPopupStateCallback(QuillmoretChromiumPopupStateCallback stateCallback,
                                                      void* stateContext,
                                                      QuillmoretChromiumPopupDevToolsCallback devToolsCallback,
                                                      void* devToolsContext) {
  _popupStateCallback = stateCallback;
  _popupStateContext = stateContext;
  _popupDevToolsCallback = devToolsCallback;
  _popupDevToolsContext = devToolsContext;
  if (!_popupStateCallback || _closeRequested) return;
  // The identifiers are copied first because the host's callback may call back into this object
  // and change _popupBrowsers during the loop. The emitter looks each one up again and skips those
  // that are gone or closing.
  std::vector<int32_t> identifiers;
  for (const auto& [identifier, popup] : _popupBrowsers) identifiers.push_back(identifier);
  for (const int32_t identifier : identifiers) emitPopupStateForIdentifier(identifier, 1);
}

// The gate for the host's popup calls. Those calls index _popupBrowsers with operator[], which
// would insert an empty record for an unknown identifier, so this check has to come first.
bool QuillmoretChromiumBrowser::isPopupReady(int64_t popupID) {
  // The range is checked before the cast to 32 bits. Without it 4294967301 would typically be cut
  // down to 5 and address an unrelated popup.
  if (_closeRequested || !ChromiumRuntimeIsLive() || popupID < 1 ||
      popupID > std::numeric_limits<int32_t>::max()) {
    return false;
  }
  const auto identifier = static_cast<int32_t>(popupID);
  const auto found = _popupBrowsers.find(identifier);
  return found != _popupBrowsers.end() && found->second.browser && !_closingPopupIdentifiers.contains(identifier);
}

bool QuillmoretChromiumBrowser::sendPopupDevToolsData(const NSData* data, int64_t popupID) {
  if (!isPopupReady(popupID) || !data || data->length() == 0) return false;
  CefRefPtr<CefBrowser> popup = _popupBrowsers[static_cast<int32_t>(popupID)].browser;
  bool intercepted = false;
  // The filter sees the message before the engine does. If it takes the message over, its own
  // answer is returned and nothing is sent from here, otherwise the message would be handled
  // twice.
  const bool answer = interceptOutgoingDevToolsData(data, popup, &intercepted);
  if (intercepted) return answer;
  return popup->GetHost()->SendDevToolsMessage(data->bytes().data(), data->length());
}

bool QuillmoretChromiumBrowser::focusPopup(int64_t popupID) {
  if (!isPopupReady(popupID)) return false;
  NSWindow* window = WindowForBrowser(_popupBrowsers[static_cast<int32_t>(popupID)].browser);
  if (!window) return false;
  // The application is activated first, since making a window key does not by itself bring an
  // inactive application to the front.
  if (auto* application = qm::platform::Application::shared_if_any()) application->activate_ignoring_other_apps(true);
  window->make_key_and_order_front();
  return true;
}

// Reports the close at once and does not wait for the engine. When the engine later calls
// popupWillClose, the mark left here keeps event 3 from being sent again.
bool QuillmoretChromiumBrowser::closePopup(int64_t popupID) {
  if (!isPopupReady(popupID)) return false;
  const auto identifier = static_cast<int32_t>(popupID);
  // This reference keeps the browser alive through the host's callback, which may change the table
  // before CloseBrowser is called.
  CefRefPtr<CefBrowser> popup = _popupBrowsers[identifier].browser;
  _closingPopupIdentifiers.insert(identifier);
  // Event 3 goes before the closing mark silences the popup: the emitter
  // only drops events 1 and 2 of closing popups.
  emitPopupStateForIdentifier(identifier, 3);
  popup->GetHost()->CloseBrowser(true);
  return true;
}

// Finds the popup by comparing windows, as the notification carries no browser identifier. Windows
// that belong to no popup of this opener fall through without a report.
void QuillmoretChromiumBrowser::popupWindowFocusChanged(const qm::platform::Notification& notification) {
  auto* window = dynamic_cast<NSWindow*>(notification.object);
  if (!window || !_popupStateCallback) return;
  for (const auto& [identifier, popup] : _popupBrowsers) {
    if (WindowForBrowser(popup.browser) == window) {
      // The return right after the report matters: the callback may change _popupBrowsers, so the
      // loop must not go on.
      emitPopupStateForIdentifier(identifier, 2);
      return;
    }
  }
}

// Builds the report from the stored record, so callers update the record before calling and erase
// it only afterwards. An identifier without a record produces no report.
void QuillmoretChromiumBrowser::emitPopupStateForIdentifier(int32_t identifier, int64_t event) {
  if (!_popupStateCallback) return;
  if (event != 3 && _closingPopupIdentifiers.contains(identifier)) return;
  const auto found = _popupBrowsers.find(identifier);
  if (found == _popupBrowsers.end()) return;
  NSWindow* window = WindowForBrowser(found->second.browser);
  // The address and title pointers belong to the record and are lent for the call, so a host that
  // needs them later has to copy them. A popup without a window is reported as not focused.
  _popupStateCallback(_popupStateContext, identifier, event, found->second.url.c_str(), found->second.title.c_str(),
                      found->second.isLoading, window && window->is_key_window());
}

void QuillmoretChromiumBrowser::popupCreated(CefRefPtr<CefBrowser> popup) {
  if (!popup) return;
  // The opener may have begun closing while the engine was still creating this popup. It is then
  // closed without being recorded, and the host hears nothing of it.
  if (_closeRequested) {
    CloseBrowserAfterCreation(popup);
    return;
  }
  PopupBrowserState state;
  state.browser = popup;
  if (CefRefPtr<CefFrame> frame = popup->GetMainFrame()) state.url = frame->GetURL().ToString();
  if (NSWindow* window = WindowForBrowser(popup)) state.title = window->title();
  const int32_t identifier = popup->GetIdentifier();
  _popupBrowsers[identifier] = std::move(state);
  emitPopupStateForIdentifier(identifier, 1);
}

// Last step in a popup's life: open downloads, sign-in and permission requests tied to its
// identifier are ended before the record goes.
void QuillmoretChromiumBrowser::popupWillClose(CefRefPtr<CefBrowser> popup) {
  if (!popup) return;
  const int32_t identifier = popup->GetIdentifier();
  RetireDownloadCapture(_profileIdentity, identifier);
  cancelAuthRequestsForBrowserID(identifier);
  cancelPermissionRequestsForBrowserID(identifier);
  // Erasing the mark returns 0 when closePopup did not start this close, for instance when the
  // user closed the window, and only then is event 3 still due. The record must outlive this line
  // because the emitter reads it.
  if (_closingPopupIdentifiers.erase(identifier) == 0) emitPopupStateForIdentifier(identifier, 3);
  _popupBrowsers.erase(identifier);
}

void QuillmoretChromiumBrowser::popupAddressChanged(CefRefPtr<CefBrowser> popup, const CefString& url,
                                                    CefRefPtr<CefFrame> frame) {
  // Navigations inside subframes are ignored, so the stored address stays that of the main page.
  if (!popup || !frame || !frame->IsMain()) return;
  const int32_t identifier = popup->GetIdentifier();
  const auto found = _popupBrowsers.find(identifier);
  if (found == _popupBrowsers.end()) return;
  // Waiting permission requests were made under the former address, so they are cancelled before
  // the new one is stored and reported.
  cancelPermissionRequestsForBrowserID(identifier);
  found->second.url = url.ToString();
  emitPopupStateForIdentifier(identifier, 2);
}

void QuillmoretChromiumBrowser::popupTitleChanged(CefRefPtr<CefBrowser> popup, const CefString& title) {
  if (!popup) return;
  const auto found = _popupBrowsers.find(popup->GetIdentifier());
  if (found == _popupBrowsers.end()) return;
  found->second.title = title.ToString();
  emitPopupStateForIdentifier(found->first, 2);
}

void QuillmoretChromiumBrowser::popupLoadingChanged(CefRefPtr<CefBrowser> popup, bool isLoading) {
  if (!popup) return;
  const auto found = _popupBrowsers.find(popup->GetIdentifier());
  if (found == _popupBrowsers.end()) return;
  found->second.isLoading = isLoading;
  emitPopupStateForIdentifier(found->first, 2);
}

void QuillmoretChromiumBrowser::receivedPopupDevToolsMessage(CefRefPtr<CefBrowser> popup, const void* message,
                                                             size_t size) {
  if (!popup || !message || size == 0) return;
  // The message is copied into an object only if the scanner wants it inspected, which spares the
  // copy for the rest. Inspection does not hold the message back: the host receives it below in
  // either case.
  if (ShouldInspectIncomingDevToolsMessage(message, size)) {
    const Ref<NSData> copy = Ref<NSData>::adopt(NSData::create(message, size));
    observeIncomingDevToolsData(copy.get(), popup);
  }
  if (_popupDevToolsCallback) _popupDevToolsCallback(_popupDevToolsContext, popup->GetIdentifier(), message, size);
}

}  // namespace qm::chromium_bridge
