/*
 * Most callbacks here forward to one shared browser object and pass the popup's engine browser
 * along, so that object can tell its popups apart. Each direct call on browser_ is guarded, since
 * OnBeforeClose clears it. The life cycle runs from OnAfterCreated, which turns the pending entry
 * under popup_key_ into entries under the engine's identifier, through DoClose, which drops the
 * window, to OnBeforeClose, which removes those entries and lets a waiting shutdown go on. The
 * live count shared with the shutdown code must stay balanced along this path. GetAuthCredentials
 * alone reads closed_ and browser_weak_ instead of browser_.
 */
#include "chromium_bridge/bridge/quillmoret_chromium_popup_client.h"

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/external_protocol_prompt.h"
#include "chromium_bridge/bridge/navigation_policy.h"
#include "chromium_bridge/bridge/popups.h"
#include "chromium_bridge/bridge/quillmoret_chromium_client.h"
#include "chromium_bridge/bridge/shutdown.h"

namespace qm::chromium_bridge {

using qm::platform::Ref;

// The same object is held twice: browser_ keeps it alive until OnBeforeClose, while browser_weak_
// is const after construction and so can be read from another thread without a lock.
QuillmoretChromiumPopupClient::QuillmoretChromiumPopupClient(QuillmoretChromiumBrowser* browser,
                                                             std::pair<int32_t, int> key, NSWindow* window,
                                                             NSView* view,
                                                             QuillmoretChromiumPopupWindowDelegate* delegate)
    : browser_(browser),
      js_dialog_handler_(new QuillmoretChromiumJSDialogHandler(false)),
      popup_key_(key),
      window_(window),
      view_(view),
      window_delegate_(delegate),
      browser_weak_(browser) {}

// Members end in reverse order: the registration, the delegate, the view,
// the window, the dialog handler, then the browser object.
QuillmoretChromiumPopupClient::~QuillmoretChromiumPopupClient() = default;

void QuillmoretChromiumPopupClient::OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                    const CefString& url) {
  if (browser_) browser_->popupAddressChanged(browser, url, frame);
}

void QuillmoretChromiumPopupClient::OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) {
  const std::string text = title.ToString();
  if (window_ && !text.empty()) window_->set_title(text);
  if (browser_) browser_->popupTitleChanged(browser, title);
}

void QuillmoretChromiumPopupClient::OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading,
                                                         bool canGoBack, bool canGoForward) {
  if (browser_) browser_->popupLoadingChanged(browser, isLoading);
}

bool QuillmoretChromiumPopupClient::CanDownload(CefRefPtr<CefBrowser> browser, const CefString& url,
                                                const CefString& request_method) {
  // The answer depends on the URL alone, so it does not need browser_ and stays the same after
  // OnBeforeClose.
  return IsAllowedDownloadURL(url);
}

bool QuillmoretChromiumPopupClient::OnBeforeDownload(CefRefPtr<CefBrowser> browser,
                                                     CefRefPtr<CefDownloadItem> download_item,
                                                     const CefString& suggested_name,
                                                     CefRefPtr<CefBeforeDownloadCallback> callback) {
  return HandleBeforeDownload(browser_.get(), browser, download_item, suggested_name, callback);
}

void QuillmoretChromiumPopupClient::OnDownloadUpdated(CefRefPtr<CefBrowser> browser,
                                                      CefRefPtr<CefDownloadItem> download_item,
                                                      CefRefPtr<CefDownloadItemCallback> callback) {
  if (browser_) browser_->agentDownloadUpdatedForBrowser(browser, download_item, callback);
}

bool QuillmoretChromiumPopupClient::OnRequestMediaAccessPermission(CefRefPtr<CefBrowser> browser,
                                                                   CefRefPtr<CefFrame> frame,
                                                                   const CefString& requesting_origin,
                                                                   uint32_t requested_permissions,
                                                                   CefRefPtr<CefMediaAccessCallback> callback) {
  // Without a browser object the result is false and the callback is left untouched, which hands
  // the request back to the engine's default handling.
  return browser_ &&
         browser_->requestMediaPermissionForBrowser(browser, requesting_origin, requested_permissions, callback);
}

bool QuillmoretChromiumPopupClient::OnShowPermissionPrompt(CefRefPtr<CefBrowser> browser, uint64_t prompt_id,
                                                           const CefString& requesting_origin,
                                                           uint32_t requested_permissions,
                                                           CefRefPtr<CefPermissionPromptCallback> callback) {
  return browser_ &&
         browser_->requestPermissionForBrowser(browser, prompt_id, requesting_origin, requested_permissions, callback);
}

void QuillmoretChromiumPopupClient::OnDismissPermissionPrompt(CefRefPtr<CefBrowser> browser, uint64_t prompt_id,
                                                              cef_permission_request_result_t result) {
  // The prompt is looked up by browser identifier and prompt id together, and the result is not
  // passed on. Both pointers are tested because the identifier has to be read from the engine
  // browser.
  if (browser_ && browser) browser_->permissionPromptDismissedForBrowserID(browser->GetIdentifier(), prompt_id);
}

bool QuillmoretChromiumPopupClient::GetAuthCredentials(CefRefPtr<CefBrowser> browser, const CefString& origin_url,
                                                       bool isProxy, const CefString& host, int port,
                                                       const CefString& realm, const CefString& scheme,
                                                       CefRefPtr<CefAuthCallback> callback) {
  // The acquire load pairs with the release store in OnBeforeClose. Once the popup has closed, an
  // empty weak reference goes out instead, so a late sign-in request finds no browser object even
  // when the main browser is still open.
  const qm::platform::Weak<QuillmoretChromiumBrowser> object =
      closed_.load(std::memory_order_acquire) ? qm::platform::Weak<QuillmoretChromiumBrowser>() : browser_weak_;
  return DispatchAuthRequestToMain(object, browser, origin_url, isProxy, host, port, realm, scheme, callback);
}

bool QuillmoretChromiumPopupClient::OnDevToolsMessage(CefRefPtr<CefBrowser> browser, const void* message,
                                                      size_t message_size) {
  if (browser_) browser_->receivedPopupDevToolsMessage(browser, message, message_size);
  // True tells the engine that the message is handled, so it is not passed on to the observer's
  // separate result and event methods.
  return true;
}

bool QuillmoretChromiumPopupClient::OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                  int popup_id, const CefString& target_url,
                                                  const CefString& target_frame_name,
                                                  cef_window_open_disposition_t target_disposition, bool user_gesture,
                                                  const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo,
                                                  CefRefPtr<CefClient>& client, CefBrowserSettings& settings,
                                                  CefRefPtr<CefDictionaryValue>& extra_info,
                                                  bool* no_javascript_access) {
  // Passing this popup's own browser_ is what makes a nested popup report to the same browser
  // object, however deep the chain goes.
  return ConfigurePopup(browser_.get(), browser, popup_id, target_url, user_gesture, popupFeatures, windowInfo, client,
                        no_javascript_access);
}

void QuillmoretChromiumPopupClient::OnBeforePopupAborted(CefRefPtr<CefBrowser> browser, int popup_id) {
  // Here the popup is the opener, so the key is built from its own identifier and not from
  // popup_key_. If popup browser 7 has its popup 2 aborted, the key cancelled is {7, 2}.
  if (browser) CancelPendingPopup({browser->GetIdentifier(), popup_id});
}

void QuillmoretChromiumPopupClient::OnAfterCreated(CefRefPtr<CefBrowser> browser) {
  if (!browser) return;
  browser->GetHost()->SetAccessibilityState(STATE_ENABLED);
  // The pending key's count carries over; a key dropped meanwhile (its
  // opener closed) is counted afresh.
  if (g_pending_popups.erase(popup_key_) == 0) g_live_browser_count.fetch_add(1, std::memory_order_acq_rel);
  const int32_t identifier = browser->GetIdentifier();
  g_created_browsers[identifier] = browser;
  g_popup_openers[identifier] = popup_key_.first;
  // The registration must be kept, because the engine delivers messages to the observer only while
  // it exists.
  devtools_registration_ = browser->GetHost()->AddDevToolsMessageObserver(this);
  if (window_delegate_) window_delegate_->attachBrowser(browser);
  if (window_) {
    // When focus is not allowed, or there is no browser object to ask, the window is shown without
    // becoming key, so it does not take keyboard input from the host.
    if (browser_ && browser_->focusAllowed()) {
      window_->make_key_and_order_front();
    } else {
      window_->order_front();
    }
  }
  // Reported last, when the tables, the observer and the window are all in place for whatever the
  // browser object does in response.
  if (browser_) browser_->popupCreated(browser);
  EnablePageObservation(browser);
}

bool QuillmoretChromiumPopupClient::DoClose(CefRefPtr<CefBrowser> browser) {
  if (browser_ && browser) {
    // Open sign-in and permission requests of this popup are cancelled before its window goes
    // away.
    browser_->cancelAuthRequestsForBrowserID(browser->GetIdentifier());
    browser_->cancelPermissionRequestsForBrowserID(browser->GetIdentifier());
  }
  // The local reference keeps the window alive through the steps below, even if one of them leads
  // to window_ being cleared.
  const Ref<NSWindow> window = window_;
  if (window_delegate_) window_delegate_->allowCloseAndDetach();
  // The delegate is removed before close() so that closing the window does not call back into it.
  if (window) window->set_delegate(nullptr);
  if (view_) view_->set_subviews({});
  if (window) {
    window->order_out();
    window->close();
  }
  // With these cleared, the window steps in OnBeforeClose are skipped when the engine gets there.
  view_ = nullptr;
  window_ = nullptr;
  window_delegate_ = nullptr;
  return true;
}

void QuillmoretChromiumPopupClient::OnBeforeClose(CefRefPtr<CefBrowser> browser) {
  CefRefPtr<QuillmoretChromiumPopupClient> self(this);  // the engine may drop its reference meanwhile
  devtools_registration_ = nullptr;
  // Does something only when DoClose has not already run, in which case the delegate and the
  // window are still set.
  if (window_delegate_) window_delegate_->allowCloseAndDetach();
  if (window_) window_->set_delegate(nullptr);
  if (!browser) return;
  const int32_t identifier = browser->GetIdentifier();
  if (browser_) {
    // Repeated after DoClose because requests may have come in between the two calls, and because
    // DoClose may not have run.
    browser_->cancelAuthRequestsForBrowserID(identifier);
    browser_->cancelPermissionRequestsForBrowserID(identifier);
  }
  CancelExternalProtocolPromptForBrowser(identifier);
  // This popup may itself be an opener; its popups still pending are keyed by its identifier and
  // can no longer be completed through it.
  CancelPendingPopupsForOpener(identifier);
  // Told while the opener and browser tables still hold this popup, so the entries may be erased
  // only afterwards.
  if (browser_) browser_->popupWillClose(browser);
  g_popup_openers.erase(identifier);
  // The count is lowered here only for a popup that OnAfterCreated had entered in the table: with
  // 3 live, erase returns 1 and 2 remain. If there was no entry, the popup may still be held under
  // its pending key, so that key is cancelled instead.
  if (g_created_browsers.erase(identifier) != 0) {
    g_live_browser_count.fetch_sub(1, std::memory_order_acq_rel);
  } else {
    CancelPendingPopup(popup_key_);
  }
  // Set before the reference is dropped, so the sign-in path on the other thread stops handing out
  // the browser object from here on.
  closed_.store(true, std::memory_order_release);
  browser_ = nullptr;
  // Must follow the count change above, since it does nothing while a live browser is still
  // counted.
  MaybeCompleteTermination();
}

bool QuillmoretChromiumPopupClient::OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                   CefRefPtr<CefRequest> request, bool user_gesture,
                                                   bool is_redirect) {
  // The redirect flag is not handed on, so a redirect is judged by the same rules as a first
  // navigation.
  return FilterBeforeBrowse(browser_.get(), browser, frame, request, user_gesture);
}

bool QuillmoretChromiumPopupClient::OnOpenURLFromTab(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                                     const CefString& target_url,
                                                     cef_window_open_disposition_t target_disposition,
                                                     bool user_gesture) {
  return FilterOpenURLFromTab(browser_.get(), browser, target_url, target_disposition, user_gesture);
}

bool QuillmoretChromiumPopupClient::OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t cert_error,
                                                       const CefString& request_url, CefRefPtr<CefSSLInfo> ssl_info,
                                                       CefRefPtr<CefCallback> callback) {
  // The answer is the same for every error code and URL, and the engine cancels the request.
  return false;
}

}  // namespace qm::chromium_bridge
