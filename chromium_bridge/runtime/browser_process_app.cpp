/*
 * Connects the engine's browser-process callbacks to the rest of the runtime: switches are
 * adjusted before the engine acts on them, pump requests go to PostMessagePumpWork, and a relaunch
 * activates the application on the main queue.
 */
#include "chromium_bridge/runtime/browser_process_app.h"

#include "chromium_bridge/runtime/message_pump.h"
#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"
#include "chromium_bridge/runtime/runtime_support.h"
#include "platform/application.h"
#include "platform/dispatch_queue.h"

namespace qm::chromium_bridge {

void QuillmoretBrowserProcessApp::OnBeforeCommandLineProcessing(const CefString& process_type,
                                                                CefRefPtr<CefCommandLine> command_line) {
  // An empty process type means the browser process; command lines of other process types pass
  // through unchanged.
  if (!process_type.empty() || !command_line) return;
  if (HasProcessSwitch("--eval") && HasProcessSwitch("--headless")) command_line->RemoveSwitch("headless");
  for (const char* name : {"disable-chrome-login-prompt", "disable-background-timer-throttling",
                           "disable-backgrounding-occluded-windows", "disable-renderer-backgrounding"}) {
    command_line->AppendSwitch(name);
  }
  // decide_storage settles this flag before CefInitialize is called, so it already has its final
  // value here.
  if (UseMockKeychainFlag()) command_line->AppendSwitch("use-mock-keychain");
}

void QuillmoretBrowserProcessApp::OnScheduleMessagePumpWork(int64_t delay_ms) { PostMessagePumpWork(delay_ms); }

bool QuillmoretBrowserProcessApp::OnAlreadyRunningAppRelaunch(CefRefPtr<CefCommandLine>, const CefString&) {
  qm::platform::dispatch_async_main([] {
    if (auto* application = qm::platform::Application::shared_if_any()) application->activate_ignoring_other_apps(true);
  });
  // True tells the engine that the relaunch has been handled, so its default handling does not
  // follow.
  return true;
}

}  // namespace qm::chromium_bridge
