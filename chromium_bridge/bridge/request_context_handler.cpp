/*
 * Switches off the listed preferences one by one and publishes the outcome as a status before
 * waking whoever waits for it.
 */
#include "chromium_bridge/bridge/request_context_handler.h"

namespace qm::chromium_bridge {

bool DisableCredentialPersistence(CefRefPtr<CefRequestContext> request_context) {
  if (!request_context) return false;
  for (const char* name : kDisabledPreferences) {
    // The first preference that cannot be set ends the loop; those set before it stay false.
    if (!request_context->CanSetPreference(name)) return false;
    CefRefPtr<CefValue> value = CefValue::Create();
    value->SetBool(false);
    CefString error;  // the engine's reason is not shown to anyone
    if (!request_context->SetPreference(name, value, error)) return false;
  }
  return true;
}

void QuillmoretChromiumRequestContextHandler::OnRequestContextInitialized(
    CefRefPtr<CefRequestContext> request_context) {
  const int32_t status = request_context && DisableCredentialPersistence(request_context) ? 1 : -1;
  // Stored before the callback below, which may read it.
  credential_policy_status_.store(status, std::memory_order_release);
  if (initialized_) initialized_();
}

}  // namespace qm::chromium_bridge
