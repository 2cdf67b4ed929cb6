#include "chromium_bridge/bridge/shutdown.h"

#include <string>

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/last_error.h"
#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"
#include "platform/cef/cef_task.h"
#include "platform/main_thread.h"

namespace qm::chromium_bridge {
namespace {

class ForceCloseTask final : public CefTask {
 public:
  explicit ForceCloseTask(CefRefPtr<CefBrowser> browser) : browser_(std::move(browser)) {}
  void Execute() override { ForceCloseBrowser(browser_); }

 private:
  CefRefPtr<CefBrowser> browser_;
  IMPLEMENT_REFCOUNTING(ForceCloseTask);
};

void empty_tables() {
  g_created_browsers.clear();
  g_pending_popups.clear();
  g_popup_openers.clear();
  g_pending_external_protocols.clear();
}

}  // namespace

bool Shutdown() {
  ClearLastError();
  if (!qm::platform::is_main_thread()) {
    SetLastError("Embedded Chromium operation must run on the main thread.");
    return false;
  }
  if (const int32_t live = g_live_browser_count.load(); live != 0) {
    std::string created = "(";
    bool first = true;
    for (const auto& [identifier, browser] : g_created_browsers) {
      created += (first ? "\n    " : ",\n    ") + std::to_string(identifier);
      first = false;
    }
    created += "\n)";
    SetLastError("CEF still owns " + std::to_string(live) + " live browser instance(s) (created=" + created +
                 " pending-popups=" + std::to_string(g_pending_popups.size()) + ").");
    return false;
  }
  g_request_contexts.clear();
  RetireAllDownloadCaptures();
  ClearAuthEpochs();
  empty_tables();
  g_cache_root.clear();
  g_profiles_are_ephemeral = false;
  auto& runtime = QuillmoretChromiumRuntime::sharedRuntime();
  runtime.shutdown();
  g_shutdown_completed = !runtime.isInitialized();
  return g_shutdown_completed;
}

// The asynchronous form closes browsers through the engine's close path,
// which arrives with the browser object; until then it refuses past its
// thread check.
bool BeginShutdown(QuillmoretChromiumShutdownCompletion completion, void* context) {
  if (!qm::platform::is_main_thread()) return false;
  return false;
}

void MaybeCompleteTermination() {}

void ForceCloseBrowser(CefRefPtr<CefBrowser> browser) {
  if (browser) browser->GetHost()->CloseBrowser(true);
}

void CloseBrowserAfterCreation(CefRefPtr<CefBrowser> browser) {
  if (browser) CefPostTask(TID_UI, new ForceCloseTask(std::move(browser)));
}

}  // namespace qm::chromium_bridge
