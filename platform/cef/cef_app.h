// Our declarations of the engine's application interface and its process
// calls. Behind them here is the engine double (engine_double.cpp), which
// records every call in the journal of platform/double_control.h.
#pragma once

#include "platform/cef/cef_base.h"
#include "platform/cef/cef_types.h"

class CefApp : public virtual CefBaseRefCounted {};

// Starts the browser process: the engine holds `application` until
// CefShutdown. False on failure, with CefGetExitCode giving the reason.
bool CefInitialize(const CefMainArgs& args, const CefSettings& settings, CefRefPtr<CefApp> application,
                   void* windows_sandbox_info);
// The exit code of the last CefInitialize that failed.
int CefGetExitCode();
void CefShutdown();
// One pass of the engine's work on the UI thread (external message pump).
void CefDoMessageLoopWork();
