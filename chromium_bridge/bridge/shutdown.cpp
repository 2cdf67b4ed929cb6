/*
 * Ends the engine in one of two ways. Shutdown does it at once and only when the live count is
 * zero. BeginShutdown asks the browsers to close, forces them after a delay and gives up after a
 * longer one; meanwhile each closing browser calls MaybeCompleteTermination, and the call that
 * finds the count at zero queues CompleteTermination. The global flags and the generation number
 * tie these steps together, so a step that arrives late finds its shutdown over and returns.
 */
#include "chromium_bridge/bridge/shutdown.h"

#include <string>
#include <utility>
#include <vector>

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/last_error.h"
#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"
#include "platform/cef/cef_task.h"
#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"
#include "platform/ns_array.h"
#include "platform/system_log.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;

class ForceCloseTask final : public CefTask {
 public:
  explicit ForceCloseTask(CefRefPtr<CefBrowser> browser) : browser_(std::move(browser)) {}
  void Execute() override { ForceCloseBrowser(browser_); }

 private:
  // Keeps the browser alive until the task has run.
  CefRefPtr<CefBrowser> browser_;
  IMPLEMENT_REFCOUNTING(ForceCloseTask);
};

// Both delays start in BeginShutdown, so forced closing gets 8000 - 3000 = 5000 ms to take effect
// before the wait is abandoned.
constexpr int64_t kForceCloseDelayMs = 3000;
constexpr int64_t kGiveUpDelayMs = 8000;

// Counts asynchronous shutdowns, so that the delayed steps of one never act
// on a later one.
uint64_t g_shutdown_generation = 0;

bool under_way(uint64_t generation) { return g_termination_started && g_shutdown_generation == generation; }

// A copy: closing a browser may change the table.
std::vector<CefRefPtr<CefBrowser>> created_browsers() {
  std::vector<CefRefPtr<CefBrowser>> list;
  for (const auto& [identifier, browser] : g_created_browsers) list.push_back(browser);
  return list;
}

void empty_tables() {
  g_created_browsers.clear();
  g_pending_popups.clear();
  g_popup_openers.clear();
  g_pending_external_protocols.clear();
}

// The final step, once no browser counts any more: the engine is shut down
// and the completion runs after the session-only storage is removed.
void CompleteTermination(uint64_t generation) {
  // Cleared before the check, so that if a browser has become live since the queuing, its closing
  // can queue this step again.
  g_shutdown_scheduled = false;
  if (!under_way(generation) || g_live_browser_count.load(std::memory_order_acquire) != 0) return;
  g_request_contexts.clear();
  RetireAllDownloadCaptures();
  ClearAuthEpochs();
  g_cache_root.clear();
  QuillmoretChromiumRuntime::sharedRuntime().shutdownWithStorageCleanupCompletion([generation] {
    // Storage cleanup may outlast the give-up step, which has then already run the completion with
    // false; this check keeps it from running twice.
    if (!under_way(generation)) return;
    // The globals are emptied before the callback is called, so the callback can start from a
    // clean state and cannot be run again.
    const QuillmoretChromiumShutdownCompletion callback = std::exchange(g_shutdown_callback, nullptr);
    void* const callback_context = std::exchange(g_shutdown_context, nullptr);
    g_termination_started = false;
    const bool stopped = !QuillmoretChromiumRuntime::sharedRuntime().isInitialized();
    if (stopped) g_shutdown_completed = true;
    if (callback) callback(callback_context, stopped);
  });
}

}  // namespace

bool Shutdown() {
  ClearLastError();
  if (!qm::platform::is_main_thread()) {
    SetLastError("Embedded Chromium operation must run on the main thread.");
    return false;
  }
  // The count also covers popups whose browser does not exist yet, so the message lists created
  // browsers and pending popups separately.
  if (const int32_t live = g_live_browser_count.load(); live != 0) {
    std::vector<std::string> created;
    for (const auto& [identifier, browser] : g_created_browsers) created.push_back(std::to_string(identifier));
    SetLastError("CEF still owns " + std::to_string(live) + " live browser instance(s) (created=" +
                 qm::platform::array_description(created) +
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

bool BeginShutdown(QuillmoretChromiumShutdownCompletion completion, void* context) {
  if (!qm::platform::is_main_thread()) return false;
  if (!QuillmoretChromiumRuntime::sharedRuntime().isInitialized() || g_shutdown_completed) return false;
  if (g_termination_started) return true;
  g_termination_started = true;
  g_shutdown_callback = completion;
  g_shutdown_context = context;
  const uint64_t generation = ++g_shutdown_generation;

  // The browser objects are closed first, then every engine browser in the table, which includes
  // popups. False lets a page's unload handling run and possibly hold up the close.
  if (g_browsers) {
    for (const Ref<QuillmoretChromiumBrowser>& browser : g_browsers->all_objects()) browser->close();
  }
  for (const CefRefPtr<CefBrowser>& browser : created_browsers()) browser->GetHost()->CloseBrowser(false);
  // With no live browser there is no close event to wait for, so the final step is queued from
  // here.
  MaybeCompleteTermination();
  if (!under_way(generation)) return true;

  qm::platform::dispatch_after_main(kForceCloseDelayMs, [generation] {
    if (!under_way(generation)) return;
    if (g_browsers) {
      for (const Ref<QuillmoretChromiumBrowser>& browser : g_browsers->all_objects()) browser->forceClose();
    }
    // True closes without asking the page, so an unload prompt can no longer hold the browser
    // open.
    for (const CefRefPtr<CefBrowser>& browser : created_browsers()) browser->GetHost()->CloseBrowser(true);
    MaybeCompleteTermination();
  });
  qm::platform::dispatch_after_main(kGiveUpDelayMs, [generation] {
    if (!under_way(generation)) return;
    qm::platform::system_log("[Chromium] Timed out waiting for " + std::to_string(g_live_browser_count.load()) +
                             " CEF browser(s); terminating without CefShutdown.");
    const QuillmoretChromiumShutdownCompletion callback = std::exchange(g_shutdown_callback, nullptr);
    void* const callback_context = std::exchange(g_shutdown_context, nullptr);
    // From here the generation is no longer under way, so browsers that close later do not trigger
    // the final step.
    g_termination_started = false;
    if (callback) callback(callback_context, false);
  });
  return true;
}

void MaybeCompleteTermination() {
  if (!g_termination_started || g_shutdown_scheduled || g_live_browser_count.load(std::memory_order_acquire) != 0) {
    return;
  }
  g_shutdown_scheduled = true;
  // Queued rather than run in place, because the caller may be inside a browser's OnBeforeClose,
  // which has to return before the engine is shut down.
  qm::platform::dispatch_async_main([generation = g_shutdown_generation] { CompleteTermination(generation); });
}

void ForceCloseBrowser(CefRefPtr<CefBrowser> browser) {
  if (browser) browser->GetHost()->CloseBrowser(true);
}

void CloseBrowserAfterCreation(CefRefPtr<CefBrowser> browser) {
  // Posting lets the creation callback return before the close begins.
  if (browser) CefPostTask(TID_UI, new ForceCloseTask(std::move(browser)));
}

}  // namespace qm::chromium_bridge
