// Website permission and sign-in requests, refused at once until their
// prompts are built: media access is cancelled, a permission prompt is
// denied, and with no queue there is nothing to cancel later.
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"

namespace qm::chromium_bridge {

bool QuillmoretChromiumBrowser::requestMediaPermissionForBrowser(CefRefPtr<CefBrowser> browser,
                                                                 const CefString& origin, uint32_t permissions,
                                                                 CefRefPtr<CefMediaAccessCallback> callback) {
  if (callback) callback->Cancel();
  return true;
}

bool QuillmoretChromiumBrowser::requestPermissionForBrowser(CefRefPtr<CefBrowser> browser, uint64_t promptID,
                                                            const CefString& origin, uint32_t permissions,
                                                            CefRefPtr<CefPermissionPromptCallback> callback) {
  if (callback) callback->Continue(CEF_PERMISSION_RESULT_DENY);
  return true;
}

void QuillmoretChromiumBrowser::permissionPromptDismissedForBrowserID(int browserID, uint64_t promptID) {}

void QuillmoretChromiumBrowser::cancelPermissionRequestsForBrowserID(int browserID) {}

void QuillmoretChromiumBrowser::cancelAuthRequestsForBrowserID(int browserID) {}

void QuillmoretChromiumBrowser::cancelAllPermissionRequests() {}

void QuillmoretChromiumBrowser::cancelAllAuthRequests() {}

}  // namespace qm::chromium_bridge
