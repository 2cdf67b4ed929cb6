// The application object the engine receives at initialisation, also its
// browser-process handler: the browser process's switches, pump requests
// from the engine's threads, and relaunches of an already running app.
#pragma once

#include "platform/cef/cef_app.h"

namespace qm::chromium_bridge {

class QuillmoretBrowserProcessApp final : public CefApp, public CefBrowserProcessHandler {
 public:
  void OnBeforeCommandLineProcessing(const CefString& process_type, CefRefPtr<CefCommandLine> command_line) override;
  CefRefPtr<CefBrowserProcessHandler> GetBrowserProcessHandler() override { return this; }
  void OnScheduleMessagePumpWork(int64_t delay_ms) override;
  bool OnAlreadyRunningAppRelaunch(CefRefPtr<CefCommandLine> command_line,
                                   const CefString& current_directory) override;

  IMPLEMENT_REFCOUNTING(QuillmoretBrowserProcessApp);
};

}  // namespace qm::chromium_bridge
