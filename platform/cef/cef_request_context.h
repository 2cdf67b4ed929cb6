// Our declarations of the engine's request context (its preference calls)
// and of the handler it reports its start to.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"
#include "platform/cef/cef_values.h"

class CefRequestContext;

class CefRequestContextHandler : public virtual CefBaseRefCounted {
 public:
  // On the UI thread once the context exists.
  virtual void OnRequestContextInitialized(CefRefPtr<CefRequestContext> request_context) {}
};

struct CefRequestContextSettings {
  size_t size = sizeof(CefRequestContextSettings);
  CefString cache_path;
  int persist_session_cookies = 0;
};

class CefRequestContext : public virtual CefBaseRefCounted {
 public:
  // A new context; the handler's OnRequestContextInitialized follows on the
  // UI thread.
  static CefRefPtr<CefRequestContext> CreateContext(const CefRequestContextSettings& settings,
                                                    CefRefPtr<CefRequestContextHandler> handler);
  virtual bool CanSetPreference(const CefString& name) = 0;
  // False with a reason in `error` when the preference was not set.
  virtual bool SetPreference(const CefString& name, CefRefPtr<CefValue> value, CefString& error) = 0;
  // A copy of the preference's value, null when there is none.
  virtual CefRefPtr<CefValue> GetPreference(const CefString& name) = 0;
};
