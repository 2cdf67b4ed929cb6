// Our declaration of the engine's browser, as far as the bridge uses it.
#pragma once

#include "platform/cef/cef_base.h"

class CefBrowser : public virtual CefBaseRefCounted {
 public:
  virtual int GetIdentifier() = 0;
};
