// Our declaration of the engine's DevTools message observer.
#pragma once

#include <cstddef>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"

class CefBrowser;

class CefDevToolsMessageObserver : public virtual CefBaseRefCounted {
 public:
  // One raw message, valid during the call. True when it was handled: the
  // engine then parses nothing into the two calls below.
  virtual bool OnDevToolsMessage(CefRefPtr<CefBrowser> browser, const void* message, size_t message_size) {
    return false;
  }
  virtual void OnDevToolsMethodResult(CefRefPtr<CefBrowser> browser, int message_id, bool success,
                                      const void* result, size_t result_size) {}
  virtual void OnDevToolsEvent(CefRefPtr<CefBrowser> browser, const CefString& method, const void* params,
                               size_t params_size) {}
  virtual void OnDevToolsAgentAttached(CefRefPtr<CefBrowser> browser) {}
  virtual void OnDevToolsAgentDetached(CefRefPtr<CefBrowser> browser) {}
};
