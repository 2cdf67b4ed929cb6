// Download capture seen from the browser object, until the capture store
// is built: no browser is under capture, so the DevTools filter takes no
// command, incoming messages are of no interest, and every download takes
// the ordinary flow.
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"

namespace qm::chromium_bridge {

bool QuillmoretChromiumBrowser::copyAgentDownloadDestinationForBrowser(CefRefPtr<CefBrowser> browser,
                                                                       CefRefPtr<CefDownloadItem> item,
                                                                       const CefString& suggestedName,
                                                                       std::string* destination) {
  if (destination) destination->clear();
  return false;
}

void QuillmoretChromiumBrowser::rejectAgentDownloadForBrowser(CefRefPtr<CefBrowser> browser,
                                                              CefRefPtr<CefDownloadItem> item) {}

void QuillmoretChromiumBrowser::agentDownloadUpdatedForBrowser(CefRefPtr<CefBrowser> browser,
                                                               CefRefPtr<CefDownloadItem> item,
                                                               CefRefPtr<CefDownloadItemCallback> callback) {}

bool QuillmoretChromiumBrowser::interceptOutgoingDevToolsData(const NSData* data, CefRefPtr<CefBrowser> browser,
                                                              bool* intercepted) {
  if (intercepted) *intercepted = false;
  return false;
}

void QuillmoretChromiumBrowser::observeIncomingDevToolsData(const NSData* data, CefRefPtr<CefBrowser> browser) {}

}  // namespace qm::chromium_bridge
