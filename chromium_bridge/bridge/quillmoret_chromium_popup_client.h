// QuillmoretChromiumPopupClient: the engine client of one popup browser.
// ConfigurePopup makes it together with the popup's window, content view
// and window delegate, which it owns. Once the popup browser exists it
// registers the popup in the bridge-wide tables (taking over the live count
// of its pending key) and shows the window; the engine's close handshake
// tears the window down (DoClose) and unregisters the popup (OnBeforeClose).
//
// This form decides the popup's navigations, tab openings and own popups by
// the same policies as a main browser and refuses certificate exceptions;
// every other handler keeps the engine's default. Main thread only.
#pragma once

#include <cstdint>
#include <utility>

#include "chromium_bridge/bridge/popup_window_delegate.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_handlers.h"
#include "platform/counted_object.h"
#include "platform/ns_view.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge {

class QuillmoretChromiumPopupClient final : public CefClient, public CefLifeSpanHandler, public CefRequestHandler {
 public:
  // `key`: (opener browser identifier, engine popup id).
  QuillmoretChromiumPopupClient(QuillmoretChromiumBrowser* browser, std::pair<int32_t, int> key, NSWindow* window,
                                NSView* view, QuillmoretChromiumPopupWindowDelegate* delegate);

  CefRefPtr<CefLifeSpanHandler> GetLifeSpanHandler() override { return this; }
  CefRefPtr<CefRequestHandler> GetRequestHandler() override { return this; }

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
  // Always false, the callback released unrun.
  bool OnCertificateError(CefRefPtr<CefBrowser> browser, cef_errorcode_t cert_error, const CefString& request_url,
                          CefRefPtr<CefSSLInfo> ssl_info, CefRefPtr<CefCallback> callback) override;

 private:
  ~QuillmoretChromiumPopupClient() override;

  qm::platform::Ref<QuillmoretChromiumBrowser> browser_;  // null after OnBeforeClose
  const std::pair<int32_t, int> popup_key_;
  qm::platform::Ref<NSWindow> window_;
  qm::platform::Ref<NSView> view_;
  qm::platform::Ref<QuillmoretChromiumPopupWindowDelegate> window_delegate_;
  IMPLEMENT_REFCOUNTING(QuillmoretChromiumPopupClient);
};

}  // namespace qm::chromium_bridge
