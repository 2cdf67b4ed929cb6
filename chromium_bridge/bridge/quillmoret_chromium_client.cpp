/*
 * Routes the engine's callbacks for a main browser either to the browser object, which keeps the
 * state, or to policy functions whose answer goes straight back to the engine. The handlers share
 * browser_, a strong reference held from construction until OnBeforeClose clears it, so each use
 * on the main thread allows for null. The filters and the download routine are free functions that
 * take the object as a plain pointer, where null stands for a client that has let go.
 * GetAuthCredentials runs on another thread and therefore reads only closed_ and the weak
 * reference. On closing, DoClose withdraws the prompts and hands over the view, and OnBeforeClose
 * later ends the link to the object.
 */
#include "chromium_bridge/bridge/quillmoret_chromium_client.h"

#include <string>

#include "chromium_bridge/bridge/external_protocol_prompt.h"
#include "chromium_bridge/bridge/navigation_policy.h"

namespace qm::chromium_bridge {

namespace {

// The external-application prompt, sign-in and permission requests of the
// browser, withdrawn when its main frame navigates.
void CancelPrompts(QuillmoretChromiumBrowser* object, CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  // Comes before the test of the object because this prompt is found by the browser's identifier
  // alone, so it is withdrawn even when the client no longer holds its object.
  CancelExternalProtocolPromptForBrowser(browser->GetIdentifier());
  if (!object) return;
  object->cancelAuthRequestsForBrowserID(browser->GetIdentifier());
  object->cancelPermissionRequestsForBrowserID(browser->GetIdentifier());
}

}  // namespace

bool FilterBeforeBrowse(QuillmoretChromiumBrowser* object, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefRequest> request, bool user_gesture) {
  // The policy is asked first: a blocked navigation leaves the current page in place, and its
  // prompts must stay with it.
  const bool blocked = ShouldBlockTopLevelNavigation(browser, frame, request, user_gesture);
  // A missing frame counts as the main frame. A navigation inside a subframe keeps the page, so
  // its prompts stay open.
  if (!blocked && (!frame || frame->IsMain())) CancelPrompts(object, browser);
  return blocked;
}

bool FilterOpenURLFromTab(QuillmoretChromiumBrowser* object, CefRefPtr<CefBrowser> browser,
                          const CefString& target_url, cef_window_open_disposition_t target_disposition,
                          bool user_gesture) {
  const bool blocked = ShouldBlockOpenURL(browser, target_url, user_gesture);
  // Only a URL opened in the current tab replaces the page. One sent to a new tab or window leaves
  // this page, and whatever it is asking, as it was.
  if (!blocked && target_disposition == CEF_WOD_CURRENT_TAB) CancelPrompts(object, browser);
  return blocked;
}

// The client and the browser object hold each other strongly, and OnBeforeClose breaks that cycle
// on the client's side. The weak reference is taken here once and never changes, so the IO thread
// can copy it without a lock.
QuillmoretChromiumClient::QuillmoretChromiumClient(QuillmoretChromiumBrowser* browser)
    : browser_(browser), js_dialog_handler_(new QuillmoretChromiumJSDialogHandler(true)), browser_weak_(browser) {}

// The dialog handler goes first, then the browser object (members end in
// reverse order of declaration, and the weak reference holds nothing).
QuillmoretChromiumClient::~QuillmoretChromiumClient() = default;

// The browser argument is dropped, here and in the title, progress and loading handlers, since the
// object behind this client has one main browser. The frame is passed on so that the object can
// tell which frame the address belongs to.
void QuillmoretChromiumClient::OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                               const CefString& url) {
  if (browser_) browser_->addressChanged(url, frame);
}

void QuillmoretChromiumClient::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) {
  if (browser_) browser_->titleChanged(title);
}

void QuillmoretChromiumClient::OnLoadingProgressChange(CefRefPtr<CefBrowser> browser, double progress) {
  if (browser_) browser_->progressChanged(progress);
}

void QuillmoretChromiumClient::OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack,
                                                    bool canGoForward) {
  if (browser_) browser_->loadingChanged(isLoading, canGoBack, canGoForward);
}

// Decided by the URL alone, so the answer is the same before and after the object is let go.
bool QuillmoretChromiumClient::CanDownload(CefRefPtr<CefBrowser> browser, const CefString& url,
                                           const CefString& request_method) {
  return IsAllowedDownloadURL(url);
}

bool HandleBeforeDownload(QuillmoretChromiumBrowser* object, CefRefPtr<CefBrowser> browser,
                          CefRefPtr<CefDownloadItem> download_item, const CefString& suggested_name,
                          CefRefPtr<CefBeforeDownloadCallback> callback) {
  std::string destination;
  const bool captured = object && object->copyAgentDownloadDestinationForBrowser(browser, download_item,
                                                                                   suggested_name, &destination);
  // Three outcomes. Not captured: an empty path with the dialog flag set. Captured with a path,
  // say /tmp/a.pdf: saved there with no dialog. Captured with an empty path, or with no callback
  // to continue: refused.
  if (!captured) {
    // An ordinary download: the user picks the place.
    if (callback) callback->Continue(CefString(), true);
  } else if (callback && !destination.empty()) {
    callback->Continue(destination, false);
  } else {
    // The object cannot be null here, because captured is true only if it answered the call above.
    object->rejectAgentDownloadForBrowser(browser, download_item);
  }
  return true;
}

bool QuillmoretChromiumClient::OnBeforeDownload(CefRefPtr<CefBrowser> browser,
                                                CefRefPtr<CefDownloadItem> download_item,
                                                const CefString& suggested_name,
                                                CefRefPtr<CefBeforeDownloadCallback> callback) {
  return HandleBeforeDownload(browser_.get(), browser, download_item, suggested_name, callback);
}

// Updates of ordinary downloads are forwarded too, as nothing here remembers how
// HandleBeforeDownload answered. The object has to tell its own downloads apart.
void QuillmoretChromiumClient::OnDownloadUpdated(CefRefPtr<CefBrowser> browser,
                                                 CefRefPtr<CefDownloadItem> download_item,
                                                 CefRefPtr<CefDownloadItemCallback> callback) {
  if (browser_) browser_->agentDownloadUpdatedForBrowser(browser, download_item, callback);
}

bool QuillmoretChromiumClient::OnRequestMediaAccessPermission(CefRefPtr<CefBrowser> browser,
                                                              CefRefPtr<CefFrame> frame,
                                                              const CefString& requesting_origin,
                                                              uint32_t requested_permissions,
                                                              CefRefPtr<CefMediaAccessCallback> callback) {
  // True means that the object has taken charge of the callback. Without an object the answer is
  // false and the callback stays with the engine.
  return browser_ &&
         browser_->requestMediaPermissionForBrowser(browser, requesting_origin, requested_permissions, callback);
}

bool QuillmoretChromiumClient::OnShowPermissionPrompt(CefRefPtr<CefBrowser> browser, uint64_t prompt_id,
                                                      const CefString& requesting_origin,
                                                      uint32_t requested_permissions,
                                                      CefRefPtr<CefPermissionPromptCallback> callback) {
  return browser_ &&
         browser_->requestPermissionForBrowser(browser, prompt_id, requesting_origin, requested_permissions, callback);
}

void QuillmoretChromiumClient::OnDismissPermissionPrompt(CefRefPtr<CefBrowser> browser, uint64_t prompt_id,
                                                         cef_permission_request_result_t result) {
  // The request is identified by browser and prompt identifier together; the result is not passed
  // on, so the object learns only that the prompt is gone.
  if (browser_ && browser) browser_->permissionPromptDismissedForBrowserID(browser->GetIdentifier(), prompt_id);
}

bool QuillmoretChromiumClient::OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int popup_id,
                                             const CefString& target_url, const CefString& target_frame_name,
                                             cef_window_open_disposition_t target_disposition, bool user_gesture,
                                             const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                                             CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                                             CefRefPtr<CefDictionaryValue>& extra_info, bool* no_javascript_access) {
  // Window info, client and script access go by reference or pointer, so ConfigurePopup can change
  // them for the new popup. Settings and extra info are not handed over and keep the engine's
  // values.
  return ConfigurePopup(browser_.get(), browser, popup_id, target_url, user_gesture, popupFeatures, windowInfo, client,
                        no_javascript_access);
}

void QuillmoretChromiumClient::OnBeforePopupAborted(CefRefPtr<CefBrowser> browser, int popup_id) {
  // A pending popup is keyed by its opener and popup number: number 2 opened by browser 7 is
  // dropped as {7, 2}, leaving number 2 of another opener alone.
  if (browser) CancelPendingPopup({browser->GetIdentifier(), popup_id});
}

bool QuillmoretChromiumClient::DoClose(CefRefPtr<CefBrowser> browser) {
  if (browser_ && browser) {
    // Prompts are withdrawn before the host view goes. The reference to the object is kept, since
    // OnBeforeClose still has to report the end through it.
    browser_->cancelAuthRequestsForBrowserID(browser->GetIdentifier());
    browser_->cancelPermissionRequestsForBrowserID(browser->GetIdentifier());
    browser_->browserReadyToClose();
  }
  return true;
}

bool QuillmoretChromiumClient::OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                              CefRefPtr<CefRequest> request, bool user_gesture, bool is_redirect) {
  return FilterBeforeBrowse(browser_.get(), browser, frame, request, user_gesture);
}

bool QuillmoretChromiumClient::OnOpenURLFromTab(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                const CefString& target_url,
                                                cef_window_open_disposition_t target_disposition,
                                                bool user_gesture) {
  return FilterOpenURLFromTab(browser_.get(), browser, target_url, target_disposition, user_gesture);
}

bool QuillmoretChromiumClient::GetAuthCredentials(CefRefPtr<CefBrowser> browser, const CefString& origin_url,
                                                  bool isProxy, const CefString& host, int port,
                                                  const CefString& realm, const CefString& scheme,
                                                  CefRefPtr<CefAuthCallback> callback) {
  // The acquire load pairs with the release store in OnBeforeClose. A closed client passes an
  // empty reference, so the challenge still takes the same route to the main thread. The close can
  // also follow right after this read, so a clear flag does not promise that the object is still
  // open when the main thread gets to it.
  const qm::platform::Weak<QuillmoretChromiumBrowser> object =
      closed_.load(std::memory_order_acquire) ? qm::platform::Weak<QuillmoretChromiumBrowser>() : browser_weak_;
  return DispatchAuthRequestToMain(object, browser, origin_url, isProxy, host, port, realm, scheme, callback);
}

bool QuillmoretChromiumClient::OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t cert_error,
                                                  const CefString& request_url, CefRefPtr<CefSSLInfo> ssl_info,
                                                  CefRefPtr<CefCallback> callback) {
  return false;
}

void QuillmoretChromiumClient::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  // Set before the object hears of the browser, and also when no object is left.
  browser->GetHost()->SetAccessibilityState(STATE_ENABLED);
  if (browser_) browser_->browserCreated(browser);
}

void QuillmoretChromiumClient::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
  // Makes a repeated close callback do nothing.
  if (!browser_) return;
  CefRefPtr<QuillmoretChromiumClient> self(this);  // the browser object's end may drop its reference to us
  if (browser) {
    browser_->cancelAuthRequestsForBrowserID(browser->GetIdentifier());
    browser_->cancelPermissionRequestsForBrowserID(browser->GetIdentifier());
    browser_->browserWillClose(browser);
  }
  // The flag goes up before the reference is dropped, which may destroy the object. Both steps run
  // even if the engine passed no browser, or the two objects would keep each other alive.
  closed_.store(true, std::memory_order_release);
  browser_ = nullptr;
}

bool QuillmoretChromiumClient::OnDevToolsMessage(CefRefPtr<CefBrowser> browser, const void* message,
                                                 size_t message_size) {
  // The bytes are forwarded within the call and not copied, so the receiver must copy whatever it
  // keeps.
  if (browser_) browser_->receivedDevToolsMessage(browser, message, message_size);
  return true;
}

}  // namespace qm::chromium_bridge
