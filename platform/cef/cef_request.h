// Our declaration of the engine's request, as far as the bridge reads it.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"

class CefRequest : public virtual CefBaseRefCounted {
 public:
  virtual CefString GetURL() = 0;
  virtual CefString GetMethod() = 0;
};
