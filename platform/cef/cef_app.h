// Our declarations of the engine's application interfaces and its process
// calls. Behind them here is the engine double (engine_double.cpp), which
// records every call in the journal of platform/double_control.h.
#pragma once

#include <cstdint>

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_command_line.h"
#include "platform/cef/cef_types.h"

class CefBrowserProcessHandler : public virtual CefBaseRefCounted {
 public:
  virtual void OnContextInitialized() {}
  // From any of the engine's threads: engine work is wanted in `delay_ms`.
  virtual void OnScheduleMessagePumpWork(int64_t delay_ms) {}
  // True when the relaunch was handled.
  virtual bool OnAlreadyRunningAppRelaunch(CefRefPtr<CefCommandLine> command_line,
                                           const CefString& current_directory) {
    return false;
  }
};

class CefApp : public virtual CefBaseRefCounted {
 public:
  // The engine's command line before it is processed; `process_type` is
  // empty for the browser process.
  virtual void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) {}
  virtual CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() { return nullptr; }
};

// Starts the browser process: the engine holds `application` until
// CefShutdown. False on failure, with CefGetExitCode giving the reason.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windows_sandbox_info);
// The exit code of the last CefInitialize that failed.
int CefGetExitCode();
void CefShutdown();
// One pass of the engine's work on the UI thread (external message pump).
void CefDoMessageLoopWork();
