// QuillmoretChromiumClient: the engine client of every main browser, and
// the only place where the engine's callbacks for one enter the bridge.
// One object serves as the client, as all six of its handlers and as the
// DevTools message observer the browser object registers.
//
// It keeps no browsing state: each handler forwards to the browser object
// (which keeps the state and calls the host), applies a policy, or answers
// the engine with a fixed result. It holds the browser object until the
// engine's close callback; after that, late callbacks do nothing and the
// permission handlers answer false. Every handler runs on the UI thread
// (the main thread) except GetAuthCredentials, which comes on the IO thread
// and touches no state of the browser object there.
#pragma once

#include <atomic>

#include "chromium_bridge/bridge/js_dialog_handler.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_devtools_message_observer.h"
#include "platform/cef/cef_handlers.h"
#include "platform/counted_object.h"

namespace qm::chromium_bridge {

// The request handlers both client classes share, for a browser that
// descends from `object` (null once its client let go of it): the
// navigation filters, and the withdrawal of the browser's external-
// application, sign-in and permission prompts when a navigation of its main
// frame or into its tab goes ahead.
bool FilterBeforeBrowse(QuillmoretChromiumBrowser* object, CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame,
                        CefRefPtr<CefRequest> request, bool user_gesture);
bool FilterOpenURLFromTab(QuillmoretChromiumBrowser* object, CefRefPtr<CefBrowser> browser,
                          const CefString& target_url, cef_window_open_disposition_t target_disposition,
                          bool user_gesture);

// OnBeforeDownload of both clients: a captured download goes to its staged
// path or is refused, any other is the user's to place. Always true.
bool HandleBeforeDownload(QuillmoretChromiumBrowser* object, CefRefPtr<CefBrowser> browser,
                          CefRefPtr<CefDownloadItem> download_item, const CefString& suggested_name,
                          CefRefPtr<CefBeforeDownloadCallback> callback);

class QuillmoretChromiumClient final : public CefClient,
                                       public CefDisplayHandler,
                                       public CefDownloadHandler,
                                       public CefLifeSpanHandler,
                                       public CefLoadHandler,
                                       public CefPermissionHandler,
                                       public CefRequestHandler,
                                       public CefDevToolsMessageObserver {
 public:
  // Holds `browser` and a JavaScript dialog handler that holds dialogs.
  explicit QuillmoretChromiumClient(QuillmoretChromiumBrowser* browser);

  CefRefPtr<CefDisplayHandler> GetDisplayHandler() override { return this; }
  CefRefPtr<CefDownloadHandler> GetDownloadHandler() override { return this; }
  CefRefPtr<CefPermissionHandler> GetPermissionHandler() override { return this; }
  CefRefPtr<CefJSDialogHandler> GetJSDialogHandler() override { return js_dialog_handler_.get(); }
  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefLoadHandler> GetLoadHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

  void OnAddressChange(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& url) override;
  void OnTitleChange(CefRefPtr<CefBrowser> browser, const CefString& title) override;
  void OnLoadingProgressChange(CefRefPtr<CefBrowser> browser, double progress) override;
  void OnLoadingStateChange(CefRefPtr<CefBrowser> browser, bool isLoading, bool canGoBack,
                            bool canGoForward) override;
  bool CanDownload(CefRefPtr<CefBrowser> browser, const CefString& url, const CefString& request_method) override;
  // Always true: the engine never applies its own default.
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
  // Always true: the browser object takes care of its view.
  bool DoClose(CefRefPtr<CefBrowser> browser) override;
  bool OnBeforeBrowse(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, CefRefPtr<CefRequest> request,
                      bool user_gesture, bool is_redirect) override;
  bool OnOpenURLFromTab(CefRefPtr<CefBrowser> browser, CefRefPtr<CefFrame> frame, const CefString& target_url,
                        cef_window_open_disposition_t target_disposition, bool user_gesture) override;
  bool GetAuthCredentials(CefRefPtr<CefBrowser> browser, const CefString& origin_url, bool isProxy,
                          const CefString& host, int port, const CefString& realm, const CefString& scheme,
                          CefRefPtr<CefAuthCallback> callback) override;
  // Always false, the callback released unrun: no certificate exception
  // can be granted.
  bool OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t cert_error, const CefString& request_url,
                          CefRefPtr<CefSSLInfo> ssl_info, CefRefPtr<CefCallback> callback) override;
  void OnAfterCreated(CefRefPtr<CefBrowser> browser) override;
  void OnBeforeClose(CefRefPtr<CefBrowser> browser) override;
  // Always true, so the engine parses nothing into the result and event calls.
  bool OnDevToolsMessage(CefRefPtr<CefBrowser> browser, const void* message, size_t message_size) override;

 private:
  ~QuillmoretChromiumClient() override;

  qm::platform::Ref<QuillmoretChromiumBrowser> browser_;  // main thread; null after OnBeforeClose
  CefRefPtr<QuillmoretChromiumJSDialogHandler> js_dialog_handler_;
  // For the IO thread, which may not read browser_: the same object held
  // weakly, and whether OnBeforeClose has let go of it.
  const qm::platform::Weak<QuillmoretChromiumBrowser> browser_weak_;
  std::atomic<bool> closed_{false};
  IMPLEMENT_REFCOUNTING(QuillmoretChromiumClient);
};

}  // namespace qm::chromium_bridge
