// Our declaration of the engine's command line, as far as the bridge
// changes it: switches without their leading dashes.
#pragma once

#include <string>
#include <vector>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_string.h"

class CefCommandLine : public virtual CefBaseRefCounted {
 public:
  // An empty command line.
  static CefRefPtr<CefCommandLine> CreateCommandLine();
  virtual void InitFromArgv(int argc, const char* const* argv) = 0;
  virtual bool HasSwitch(const CefString& name) = 0;
  virtual void AppendSwitch(const CefString& name) = 0;
  virtual void RemoveSwitch(const CefString& name) = 0;
  // The switches in order (names only).
  virtual std::vector<std::string> SwitchNames() = 0;
};
