// The credential policy of every profile: password saving and automatic
// sign-in are turned off as soon as a profile's request context exists, and
// the handler records whether that worked (the browser object refuses
// browsers of a profile where it did not).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/cef/cef_request_context.h"

namespace qm::chromium_bridge {

// The preferences set to false in every request context, in this order.
inline constexpr const char* kDisabledPreferences[] = {"credentials_enable_service",
                                                       "credentials_enable_autosignin"};

// True when both preferences of kDisabledPreferences are now false.
bool DisableCredentialPersistence(CefRefPtr<CefRequestContext> request_context);

class QuillmoretChromiumRequestContextHandler final : public CefRequestContextHandler {
 public:
  // `initialized`, when given, runs on the UI thread right after the status
  // is stored: browsers of the profile that wait for it go on from there.
  explicit QuillmoretChromiumRequestContextHandler(std::function<void()> initialized = {})
      : initialized_(std::move(initialized)) {}
  void OnRequestContextInitialized(CefRefPtr<CefRequestContext> request_context) override;
  // 0 until the context is initialised, then 1 (policy set) or -1 (failed).
  int32_t credential_policy_status() const { return credential_policy_status_.load(std::memory_order_acquire); }

 private:
  std::atomic<int32_t> credential_policy_status_{0};
  const std::function<void()> initialized_;
  IMPLEMENT_REFCOUNTING(QuillmoretChromiumRequestContextHandler);
};

// One per profile identity in g_request_contexts. Its end releases the
// handler first (members end in reverse order), then the context.
struct ProfileRequestContext {
  CefRefPtr<CefRequestContext> request_context;
  CefRefPtr<QuillmoretChromiumRequestContextHandler> handler;
};

}  // namespace qm::chromium_bridge
