// The bridge-wide tables, process-wide and created empty when the library
// loads. Everything here is used only on the main thread except the
// live-browser count (atomic, read anywhere) and the authentication epochs
// (behind their own mutex: the engine's IO thread reads them).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/bridge/request_context_handler.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "platform/cef/cef_base.h"
#include "platform/cef/cef_browser.h"
#include "platform/counted_object.h"
#include "platform/ns_alert.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge {

// The external-application prompt a browser shows (one at most).
struct PendingExternalProtocolPrompt {
  uint64_t token = 0;
  std::string url;  // the whole link, UTF-8
  qm::platform::Ref<NSAlert> alert;
  qm::platform::Weak<NSWindow> window;  // the window that carries the sheet
};

extern std::string g_cache_root;
extern bool g_profiles_are_ephemeral;
extern std::map<int32_t, CefRefPtr<CefBrowser>> g_created_browsers;
// (opener browser identifier, engine popup id)
extern std::set<std::pair<int32_t, int>> g_pending_popups;
extern std::map<int32_t, int32_t> g_popup_openers;
// By browser identifier.
extern std::map<int32_t, PendingExternalProtocolPrompt> g_pending_external_protocols;
// Created on the first successful initialisation or browser creation.
extern qm::platform::WeakHashTable<QuillmoretChromiumBrowser>* g_browsers;
extern std::map<std::string, ProfileRequestContext> g_request_contexts;
extern std::atomic<int32_t> g_live_browser_count;
extern bool g_termination_started;
extern bool g_shutdown_scheduled;
extern bool g_shutdown_completed;
extern QuillmoretChromiumShutdownCompletion g_shutdown_callback;
extern void* g_shutdown_context;

extern std::mutex g_auth_epoch_mutex;
extern std::map<int32_t, uint64_t> g_auth_epochs;
void ClearAuthEpochs();
// The browser's current navigation epoch (0 before its first); any thread.
uint64_t CurrentAuthEpoch(int32_t browser_id);

// Every browser allowed at once, popups counted.
inline constexpr int32_t kMaxLiveBrowsers = 32;

// Retires every download capture.
void RetireAllDownloadCaptures();
// Retires the capture of one browser (its profile identity and identifier).
void RetireDownloadCapture(const std::string& profile_identity, int32_t browser_id);

void EnsureBrowserTable();

}  // namespace qm::chromium_bridge
