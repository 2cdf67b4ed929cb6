// Our declarations of the engine's browser, its host and its frames, the
// records a browser is created with, and the registration of a DevTools
// message observer. Browser, host and frame calls are made on the UI
// thread (the main thread), as the engine requires.
#pragma once

#include <cstddef>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_devtools_message_observer.h"
#include "platform/cef/cef_string.h"
#include "platform/cef/cef_types.h"
#include "platform/cef/cef_values.h"
#include "platform/ns_view.h"

class CefBrowserHost;
class CefClient;
class CefFrame;
class CefRequestContext;

// A native view of the platform: an NSView.
using CefWindowHandle = NSView*;

class CefBrowser : public virtual CefBaseRefCounted {
 public:
  virtual CefRefPtr<CefBrowserHost> GetHost() = 0;
  virtual bool IsValid() = 0;
  virtual bool CanGoBack() = 0;
  virtual void GoBack() = 0;
  virtual bool CanGoForward() = 0;
  virtual void GoForward() = 0;
  virtual bool IsLoading() = 0;
  virtual void Reload() = 0;
  virtual void StopLoad() = 0;
  // Unique in the process, from 1.
  virtual int GetIdentifier() = 0;
  virtual bool IsSame(CefRefPtr<CefBrowser> that) = 0;
  virtual CefRefPtr<CefFrame> GetMainFrame() = 0;
};

class CefFrame : public virtual CefBaseRefCounted {
 public:
  virtual bool IsValid() = 0;
  virtual bool IsMain() = 0;
  virtual CefString GetURL() = 0;
  virtual void LoadURL(const CefString& url) = 0;
  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
};

// Where a new browser's view goes.
struct CefWindowInfo {
  CefWindowHandle parent_view = nullptr;
  CefRect bounds;
  int hidden = 0;
  cef_runtime_style_t runtime_style = CEF_RUNTIME_STYLE_DEFAULT;
};

// A new browser's settings; the bridge keeps every default.
struct CefBrowserSettings {
  size_t size = sizeof(CefBrowserSettings);
  int windowless_frame_rate = 0;
  int javascript_close_windows = 0;  // cef_state_t
  int javascript_access_clipboard = 0;
};

// Keeps a registration alive; releasing the last reference ends it.
class CefRegistration : public virtual CefBaseRefCounted {};

class CefBrowserHost : public virtual CefBaseRefCounted {
 public:
  // Asks for a browser; the client's OnAfterCreated follows on the UI
  // thread. False when the request is refused.
  static bool CreateBrowser(const CefWindowInfo& window_info, CefRefPtr<CefClient> client, const CefString& url,
                            const CefBrowserSettings& settings, CefRefPtr<CefDictionaryValue> extra_info,
                            CefRefPtr<CefRequestContext> request_context);

  virtual CefRefPtr<CefBrowser> GetBrowser() = 0;
  // Starts the close handshake (DoClose, then OnBeforeClose); `force_close`
  // skips the page's beforeunload handler.
  virtual void CloseBrowser(bool force_close) = 0;
  // The engine's view of this browser, inside the window information's
  // parent view.
  virtual CefWindowHandle GetWindowHandle() = 0;
  virtual CefRefPtr<CefClient> GetClient() = 0;
  virtual CefRefPtr<CefRequestContext> GetRequestContext() = 0;
  // One raw DevTools protocol message (JSON text); the answer and events
  // reach the registered observers.
  virtual bool SendDevToolsMessage(const void* message, size_t message_size) = 0;
  virtual CefRefPtr<CefRegistration> AddDevToolsMessageObserver(CefRefPtr<CefDevToolsMessageObserver> observer) = 0;
  virtual void SetAccessibilityState(cef_state_t accessibility_state) = 0;
};
