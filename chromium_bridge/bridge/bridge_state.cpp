/*
 * Defines the bridge's process-wide tables and flags with the helpers that guard or create them.
 * CurrentAuthEpoch and ClearAuthEpochs take g_auth_epoch_mutex themselves, while code that touches
 * g_auth_epochs directly has to lock it first. EnsureBrowserTable has to run before g_browsers is
 * used, because that pointer starts out null.
 */
#include "chromium_bridge/bridge/bridge_state.h"

namespace qm::chromium_bridge {

std::string g_cache_root;
bool g_profiles_are_ephemeral = false;
std::map<int32_t, CefRefPtr<CefBrowser>> g_created_browsers;
std::set<std::pair<int32_t, int>> g_pending_popups;
std::map<int32_t, int32_t> g_popup_openers;
std::map<int32_t, PendingExternalProtocolPrompt> g_pending_external_protocols;
qm::platform::WeakHashTable<QuillmoretChromiumBrowser>* g_browsers = nullptr;
std::map<std::string, ProfileRequestContext> g_request_contexts;
std::atomic<int32_t> g_live_browser_count{0};
bool g_termination_started = false;
bool g_shutdown_scheduled = false;
bool g_shutdown_completed = false;
QuillmoretChromiumShutdownCompletion g_shutdown_callback = nullptr;
void* g_shutdown_context = nullptr;

std::mutex g_auth_epoch_mutex;
std::map<int32_t, uint64_t> g_auth_epochs;

void ClearAuthEpochs() {
  std::lock_guard lock(g_auth_epoch_mutex);
  g_auth_epochs.clear();
}

uint64_t CurrentAuthEpoch(int32_t browser_id) {
  std::lock_guard lock(g_auth_epoch_mutex);
  const auto found = g_auth_epochs.find(browser_id);
  // The lookup uses find, so asking about an unknown browser does not add an entry for it.
  return found == g_auth_epochs.end() ? 0 : found->second;
}

// Download capture arrives with its own store; until then there is nothing
// to retire.
void RetireAllDownloadCaptures() {}
void RetireDownloadCapture(const std::string& profile_identity, int32_t browser_id) {}

void EnsureBrowserTable() {
  // Later calls keep the table that is already there.
  if (!g_browsers) g_browsers = new qm::platform::WeakHashTable<QuillmoretChromiumBrowser>;
}

}  // namespace qm::chromium_bridge
