// The engine double's request contexts and values: contexts are numbered
// 1, 2, ... as they are made and report their start to their handler on the
// UI thread, unless a "CreateContext" script says {"deliver": false}: then
// the `event` OnRequestContextInitialized {"context"} delivers it.
// Preferences are kept in memory per context; CanSetPreference and
// SetPreference follow the control's scripts (by "call", and optionally only
// for one "name") and are journaled with the preference's name.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/cef/cef_request_context.h"
#include "platform/cef/engine_double.h"
#include "platform/dispatch_queue.h"
#include "platform/double_control.h"
#include "platform/main_thread.h"

namespace {

using qm::Json;
namespace platform = qm::platform;

// Holds either null or a boolean: a new value has the null type until SetBool changes it, and
// nothing here turns it back.
class EngineValue final : public CefValue {
 public:
  cef_value_type_t GetType() override { return type_; }
  bool SetBool(bool value) override {
    type_ = VTYPE_BOOL;
    value_ = value;
    return true;
  }
  // A value still of type null also reads as false, so GetType is needed to tell "unset" from a
  // stored false.
  bool GetBool() override { return type_ == VTYPE_BOOL && value_; }

 private:
  cef_value_type_t type_ = VTYPE_NULL;
  bool value_ = false;
  IMPLEMENT_REFCOUNTING(EngineValue);
};

// The scripted "result" for `call` when it applies to `name`.
bool scripted_result(const char* call, const std::string& name, bool fallback) {
  // Read without consuming, unlike the script in CreateContext, so a "times" count does not go
  // down here.
  const auto script = platform::scripted_outcome(call);
  if (!script) return fallback;
  const std::string only = qm::json_string_or(*script, "name");
  // A script without "name" applies to every preference. With {"name": "a", "result": false}, "a"
  // gets false while "b" gets the fallback.
  if (!only.empty() && only != name) return fallback;
  return qm::json_bool_or(*script, "result", fallback);
}

// The two preference calls follow separate scripts, so CanSetPreference may say yes where
// SetPreference then refuses. The mutex guards only the stored values; the number never changes.
class EngineRequestContext final : public CefRequestContext {
 public:
  explicit EngineRequestContext(int number) : number_(number) {}
  int number() const { return number_; }
  bool CanSetPreference(const CefString& name) override {
    const bool result = scripted_result("CanSetPreference", name.ToString(), true);
    platform::journal_call("CanSetPreference", {{"name", name.ToString()}, {"result", result}});
    return result;
  }
  bool SetPreference(const CefString& name, CefRefPtr<CefValue> value, CefString& error) override {
    bool result = scripted_result("SetPreference", name.ToString(), true);
    // Journaled before the result is acted on, so refused calls show up too.
    platform::journal_call("SetPreference", {{"name", name.ToString()}, {"result", result}});
    if (!result) {
      error = "Trying to modify a preference that is not user-modifiable.";
      return false;
    }
    std::lock_guard lock(mutex_);
    // Only booleans keep their content. A null pointer or a value of another type is stored as
    // JSON null, which still marks the name as set.
    values_[name.ToString()] = value && value->GetType() == VTYPE_BOOL ? Json(value->GetBool()) : Json();
    return true;
  }
  CefRefPtr<CefValue> GetPreference(const CefString& name) override {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(name.ToString());
    // A name never set gives a null pointer; one stored as JSON null gives a value of type
    // VTYPE_NULL.
    if (found == values_.end()) return nullptr;
    CefRefPtr<CefValue> value = CefValue::Create();
    if (found->second.is_boolean()) value->SetBool(found->second.get<bool>());
    return value;
  }

 private:
  const int number_;
  std::mutex mutex_;
  std::map<std::string, Json> values_;
  IMPLEMENT_REFCOUNTING(EngineRequestContext);
};

// A start not yet reported; its references keep context and handler alive until the event delivers
// it or end_contexts drops it.
struct HeldStart {
  CefRefPtr<EngineRequestContext> context;
  CefRefPtr<CefRequestContextHandler> handler;
};

// The mutex covers both the counter and the map. Numbers are not reused, even after end_contexts.
struct Contexts {
  std::mutex mutex;
  int next_number = 1;
  std::map<int, HeldStart> held;  // starts a script kept back
};

Contexts& contexts() {
  static Contexts* value = new Contexts;
  return *value;
}

}  // namespace

namespace qm::platform::cef_double {

int context_number(const CefRefPtr<CefRequestContext>& context) {
  // The cast gives null for a null pointer and for a foreign implementation; both answer 0, which
  // no context made here carries.
  const auto* engine_context = dynamic_cast<const EngineRequestContext*>(context.get());
  return engine_context ? engine_context->number() : 0;
}

std::optional<Json> context_event(const std::string& handler, const Json& request) {
  if (handler != "OnRequestContextInitialized") return std::nullopt;
  if (!is_main_thread()) return Json{{"error", "The engine reports request contexts on the main thread."}};
  const auto number = qm::json_i64(request, "context");
  if (!number) return Json{{"error", "\"context\" must be an integer."}};
  HeldStart start;
  {
    std::lock_guard lock(contexts().mutex);
    const auto found = contexts().held.find(static_cast<int>(*number));
    if (found == contexts().held.end()) {
      return Json{{"error", "Request context " + std::to_string(*number) + " has no start held back."}};
    }
    // Taken out under the lock, so a start is delivered once; a second event for the same number
    // gets the error above.
    start = std::move(found->second);
    contexts().held.erase(found);
  }
  // Called with the lock released, because a handler that creates another context takes the same
  // mutex.
  start.handler->OnRequestContextInitialized(start.context.get());
  return Json{{"result", nullptr}, {"callback", nullptr}};
}

void end_contexts() {
  // Declared before the lock: locals are destroyed in reverse order, so the mutex is free when the
  // handlers and contexts go.
  std::map<int, HeldStart> dropped;  // released outside the lock
  std::lock_guard lock(contexts().mutex);
  dropped.swap(contexts().held);
}

}  // namespace qm::platform::cef_double

CefRefPtr<CefValue> CefValue::Create() { return new EngineValue; }

CefRefPtr<CefRequestContext> CefRequestContext::CreateContext(const CefRequestContextSettings& settings,
                                                              CefRefPtr<CefRequestContextHandler> handler) {
  const auto script = platform::consume_scripted_outcome("CreateContext");
  CefRefPtr<EngineRequestContext> context;
  {
    std::lock_guard lock(contexts().mutex);
    context = new EngineRequestContext(contexts().next_number++);
    // A start is held only when there is a handler to tell. Clearing `handler` then keeps the
    // dispatch below from reporting it as well.
    if (handler && script && !qm::json_bool_or(*script, "deliver", true)) {
      contexts().held[context->number()] = HeldStart{context, handler};
      handler = nullptr;
    }
  }
  platform::journal_call("CreateContext", {{"context", context->number()},
                                           {"cache_path", settings.cache_path.ToString()},
                                           {"persist_session_cookies", settings.persist_session_cookies}});
  if (handler) {
    CefRefPtr<CefRequestContext> reported = context.get();
    // Queued even when the caller is on the main thread, so there the handler hears of the context
    // only after CreateContext has returned. The block holds its own references to both.
    platform::dispatch_async_main([handler, reported] { handler->OnRequestContextInitialized(reported); });
  }
  return context.get();
}
