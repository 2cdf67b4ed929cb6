// Our declarations of the engine's answer callbacks: the plain callback
// (certificate errors), media access, permission prompts and sign-in. Each
// is answered at most once; releasing one unrun lets the engine cancel.
#pragma once

#include <cstdint>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"
#include "platform/cef/cef_types.h"

class CefCallback : public virtual CefBaseRefCounted {
 public:
  virtual void Continue() = 0;
  virtual void Cancel() = 0;
};

class CefMediaAccessCallback : public virtual CefBaseRefCounted {
 public:
  // The permissions granted, a subset of those asked for.
  virtual void Continue(uint32_t allowed_permissions) = 0;
  virtual void Cancel() = 0;
};

class CefPermissionPromptCallback : public virtual CefBaseRefCounted {
 public:
  virtual void Continue(cef_permission_request_result_t result) = 0;
};

class CefAuthCallback : public virtual CefBaseRefCounted {
 public:
  virtual void Continue(const CefString& username, const CefString& password) = 0;
  virtual void Cancel() = 0;
};

// The certificate of a request that failed its checks.
class CefSSLInfo : public virtual CefBaseRefCounted {
 public:
  virtual uint32_t GetCertStatus() = 0;
};
