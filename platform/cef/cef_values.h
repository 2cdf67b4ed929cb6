// Our declaration of the engine's value: here as far as preferences need it.
#pragma once

#include "platform/cef/cef_base.h"

enum cef_value_type_t {
  VTYPE_INVALID = 0,
  VTYPE_NULL,
  VTYPE_BOOL,
};

class CefValue : public virtual CefBaseRefCounted {
 public:
  // A new value of type null.
  static CefRefPtr<CefValue> Create();
  virtual cef_value_type_t GetType() = 0;
  virtual bool SetBool(bool value) = 0;
  virtual bool GetBool() = 0;
};

// Extra information handed to a new browser's render process; the bridge
// passes none.
class CefDictionaryValue : public virtual CefBaseRefCounted {};
