// QuillmoretChromiumPopupClient: the engine client of one popup browser.
// ConfigurePopup makes it together with the popup's window, content view
// and window delegate, which it owns. Once the popup browser exists it
// registers the popup in the bridge-wide tables (taking over the live count
// of its pending key) and shows the window; the engine's close handshake
// tears the window down (DoClose) and unregisters the popup (OnBeforeClose).
//
// Its events go to the browser object of the main browser the popup
// descends from (a popup's popups report to the same object): address,
// title, loading, DevTools messages, downloads, permission and sign-in
// requests, each for the popup's own identifier. Navigations, tab openings
// and its own popups follow the same policies as a main browser, and
// certificate exceptions are refused. Its JavaScript dialogs get the
// engine's own handling. Main thread only, except GetAuthCredentials.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

#include "chromium_bridge/bridge/js_dialog_handler.h"
#include "platform/cef/cef_devtools_message_observer.h"
#include "chromium_bridge/bridge/popup_window_delegate.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_handlers.h"
#include "platform/counted_object.h"
#include "platform/ns_view.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumPopupClient final : public CefClient,
                                            public CefDisplayHandler,
                                            public CefDownloadHandler,
                                            public CefLifeSpanHandler,
                                            public CefLoadHandler,
                                            public CefPermissionHandler,
                                            public CefRequestHandler,
                                            public CefDevToolsMessageObserver {
 public:
  // `key`: (opener browser identifier, engine popup id).
  QuillmoretChromiumPopupClient(QuillmoretChromiumBrowser* browser, std::pair<int32_t, int> key, NSWindow* window,
                                NSView* view, QuillmoretChromiumPopupWindowDelegate* delegate);

  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
  CefRefPtr<CefPermissionHandler> GetPermissionHandler() override { return this; }
  CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return js_dialog_handler_.get(); }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

  void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) override;
  // An empty title leaves the window's title but is still forwarded.
  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
  void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack,
                            bool canGoForward) override;
  bool CanDownload(CefRefPtr<CefBrowser> browser, const CefString& url, const CefString& request_method) override;
  bool OnBeforeDownload(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> download_item,
                        const CefString& suggested_name, CefRefPtr<CefBeforeDownloadCallback> callback) override;
  void OnDownloadUpdated(CefRefPtr<CefBrowser> browser, CefRefPtr<CefDownloadItem> download_item,
                         CefRefPtr<CefDownloadItemCallback> callback) override;
  bool OnRequestMediaAccessPermission(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                                      const CefString& requesting_origin, uint32_t requested_permissions,
                                      CefRefPtr<CefMediaAccessCallback> callback) override;
  bool OnShowPermissionPrompt(CefRefPtr<CefBrowser> browser, uint64_t prompt_id, const CefString& requesting_origin,
                              uint32_t requested_permissions,
                              CefRefPtr<CefPermissionPromptCallback> callback) override;
  void OnDismissPermissionPrompt(CefRefPtr<CefBrowser> browser, uint64_t prompt_id,
                                 cef_permission_request_result_t result) override;

  bool OnBeforePopup(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, int popup_id,
                     const CefString& target_url, const CefString& target_frame_name,
                     cef_window_open_disposition_t target_disposition, bool user_gesture,
                     const CefPopupFeatures& popupFeatures, CefWindowInfo& windowInfo, CefRefPtr<CefClient>& client,
                     CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue>& extra_info,
                     bool* no_javascript_access) override;
  void OnBeforePopupAborted(CefRefPtr<CefBrowser> browser, int popup_id) override;
  // Always true: the window is taken down here.
  bool DoClose(CefRefPtr<CefBrowser> browser) override;
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;
  bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                      bool user_gesture, bool is_redirect) override;
  bool OnOpenURLFromTab(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& target_url,
                        cef_window_open_disposition_t target_disposition, bool user_gesture) override;
  bool GetAuthCredentials(CefRefPtr<CefBrowser> browser, const CefString& origin_url, bool isProxy,
                          const CefString& host, int port, const CefString& realm, const CefString& scheme,
                          CefRefPtr<CefAuthCallback> callback) override;
  // Always false, the callback released unrun.
  bool OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t cert_error, const CefString& request_url,
                          CefRefPtr<CefSSLInfo> ssl_info, CefRefPtr<CefCallback> callback) override;
  // Always true.
  bool OnDevToolsMessage(CefRefPtr<CefBrowser> browser, const void* message, size_t message_size) override;

 private:
  ~QuillmoretChromiumPopupClient() override;

  qm::platform::Ref<QuillmoretChromiumBrowser> browser_;  // null after OnBeforeClose
  CefRefPtr<QuillmoretChromiumJSDialogHandler> js_dialog_handler_;
  const std::pair<int32_t, int> popup_key_;
  qm::platform::Ref<NSWindow> window_;
  qm::platform::Ref<NSView> view_;
  qm::platform::Ref<QuillmoretChromiumPopupWindowDelegate> window_delegate_;
  CefRefPtr<CefRegistration> devtools_registration_;
  // For the IO thread, which may not read browser_.
  const qm::platform::Weak<QuillmoretChromiumBrowser> browser_weak_;
  std::atomic<bool> closed_{false};
  IMPLEMENT_REFCOUNTING(QuillmoretChromiumPopupClient);
};

}  // namespace qm::chromium_bridge
