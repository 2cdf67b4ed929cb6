// The engine double's request contexts and values: preferences kept in
// memory per context; CanSetPreference and SetPreference follow the
// control's scripts (by "call", and optionally only for one "name") and are
// journaled with the preference's name.
#include <map>
#include <mutex>
#include <string>

#include "platform/cef/cef_request_context.h"
#include "platform/dispatch_queue.h"
#include "platform/double_control.h"

namespace {

using qm::Json;
namespace platform = qm::platform;

class EngineValue final : public CefValue {
 public:
  cef_value_type_t GetType() override { return type_; }
  bool SetBool(bool value) override {
    type_ = VTYPE_BOOL;
    value_ = value;
    return true;
  }
  bool GetBool() override { return type_ == VTYPE_BOOL && value_; }

 private:
  cef_value_type_t type_ = VTYPE_NULL;
  bool value_ = false;
  IMPLEMENT_REFCOUNTING(EngineValue);
};

// The scripted "result" for `call` when it applies to `name`.
bool scripted_result(const char* call, const std::string& name, bool fallback) {
  const auto script = platform::scripted_outcome(call);
  if (!script) return fallback;
  const std::string only = qm::json_string_or(*script, "name");
  if (!only.empty() && only != name) return fallback;
  return qm::json_bool_or(*script, "result", fallback);
}

class EngineRequestContext final : public CefRequestContext {
 public:
  bool CanSetPreference(const CefString& name) override {
    const bool result = scripted_result("CanSetPreference", name.ToString(), true);
    platform::journal_call("CanSetPreference", {{"name", name.ToString()}, {"result", result}});
    return result;
  }
  bool SetPreference(const CefString& name, CefRefPtr<CefValue> value, CefString& error) override {
    bool result = scripted_result("SetPreference", name.ToString(), true);
    platform::journal_call("SetPreference", {{"name", name.ToString()}, {"result", result}});
    if (!result) {
      error = "Trying to modify a preference that is not user-modifiable.";
      return false;
    }
    std::lock_guard lock(mutex_);
    values_[name.ToString()] = value && value->GetType() == VTYPE_BOOL ? Json(value->GetBool()) : Json();
    return true;
  }
  CefRefPtr<CefValue> GetPreference(const CefString& name) override {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(name.ToString());
    if (found == values_.end()) return nullptr;
    CefRefPtr<CefValue> value = CefValue::Create();
    if (found->second.is_boolean()) value->SetBool(found->second.get<bool>());
    return value;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Json> values_;
  IMPLEMENT_REFCOUNTING(EngineRequestContext);
};

}  // namespace

CefRefPtr<CefValue> CefValue::Create() { return new EngineValue; }

CefRefPtr<CefRequestContext> CefRequestContext::CreateContext(const CefRequestContextSettings& settings,
                                                              CefRefPtr<CefRequestContextHandler> handler) {
  CefRefPtr<CefRequestContext> context = new EngineRequestContext;
  platform::journal_call("CefRequestContext::CreateContext", {{"cache_path", settings.cache_path.ToString()}});
  if (handler) platform::dispatch_async_main([handler, context] { handler->OnRequestContextInitialized(context); });
  return context;
}
