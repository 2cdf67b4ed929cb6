/*
 * Checks two bridge handlers directly, without a host. The dialog test follows the lifetime of
 * callbacks through reference counts, to show when the handler keeps one and when it lets go. The
 * context test scripts the engine double through the control function, creates a request context,
 * drains the main queue and compares the handler's status with the preference calls in the
 * journal.
 */
#include <gtest/gtest.h>

#include "chromium_bridge/bridge/js_dialog_handler.h"
#include "chromium_bridge/bridge/request_context_handler.h"
#include "base/json.h"
#include "platform/control.h"
#include "platform/dispatch_queue.h"

namespace qm::chromium_bridge {
namespace {

// A dialog callback that counts how often it ran and whether it still lives.
class CountingCallback final : public CefJSDialogCallback {
 public:
  // The counter belongs to the test and is shared by its callbacks, so it must outlive the last of
  // them.
  explicit CountingCallback(int* alive) : alive_(alive) { ++*alive_; }
  ~CountingCallback() override { --*alive_; }
  // Counts an answer of either kind; the test expects none, as the handler is to hold a dialog
  // without answering it.
  void Continue(bool, const CefString&) override { ++continued; }
  int continued = 0;

 private:
  int* alive_;
  IMPLEMENT_REFCOUNTING(CountingCallback);
};

TEST(JSDialogHandler, MainBrowsersHoldDialogsUnseenPopupsLeaveThemToTheEngine) {
  int alive = 0;
  CefRefPtr<QuillmoretChromiumJSDialogHandler> held = new QuillmoretChromiumJSDialogHandler(true);
  CefRefPtr<QuillmoretChromiumJSDialogHandler> shown = new QuillmoretChromiumJSDialogHandler(false);
  bool suppress = false;
  {
    CefRefPtr<CountingCallback> first = new CountingCallback(&alive);
    CefRefPtr<CountingCallback> second = new CountingCallback(&alive);
    EXPECT_TRUE(held->OnJSDialog(nullptr, "https://a.example/", CefJSDialogHandler::JSDIALOGTYPE_ALERT, "hi", "",
                                 first, suppress));
    // More than the local reference exists, so the handler has taken its own.
    EXPECT_FALSE(first->HasOneRef());  // held
    // The handler keeps one callback at a time, so storing the second drops the first.
    EXPECT_TRUE(held->OnBeforeUnloadDialog(nullptr, "leave?", false, second));
    EXPECT_TRUE(first->HasOneRef());  // replaced and released
    EXPECT_FALSE(second->HasOneRef());
    EXPECT_FALSE(shown->OnJSDialog(nullptr, "https://a.example/", CefJSDialogHandler::JSDIALOGTYPE_PROMPT, "?", "x",
                                   first, suppress));
    EXPECT_FALSE(shown->OnBeforeUnloadDialog(nullptr, "leave?", true, first));
    EXPECT_TRUE(first->HasOneRef());  // a popup keeps nothing
    EXPECT_EQ(first->continued + second->continued, 0);
    EXPECT_FALSE(suppress);
  }
  // The local references ended with the block: the first callback is gone, and the second lives on
  // through the handler alone.
  EXPECT_EQ(alive, 1);  // the held one
  held->OnDialogClosed(nullptr);
  EXPECT_EQ(alive, 0);
  CefRefPtr<CountingCallback> third = new CountingCallback(&alive);
  held->OnJSDialog(nullptr, "", CefJSDialogHandler::JSDIALOGTYPE_CONFIRM, "", "", third, suppress);
  // Leaves the handler as the sole owner, so the reset below must bring the count to zero.
  third = nullptr;
  held->OnResetDialogState(nullptr);
  EXPECT_EQ(alive, 0);
  third = new CountingCallback(&alive);
  held->OnJSDialog(nullptr, "", CefJSDialogHandler::JSDIALOGTYPE_CONFIRM, "", "", third, suppress);
  third = nullptr;
  held = nullptr;  // the handler's end releases what it held
  EXPECT_EQ(alive, 0);
}

// The parse result is dereferenced unchecked, so the control function has to answer with valid
// JSON.
Json control(const Json& request) { return *parse_json_strict(qm_platform_control(dump_json(request).c_str())); }

// The status is 0 until the engine reports the context, then 1 if both preferences were turned
// off, or -1 at the first failure.
TEST(RequestContextPolicy, TurnsCredentialPersistenceOffOrReportsFailure) {
  struct Case {
    const char* label;
    Json script;  // a script for the engine, or null
    int32_t status;
    // In call order, counting refused attempts. Each preference is checked and set before the
    // next: if the second can't be set, the first has already been, and if the first is refused,
    // the second isn't tried.
    std::vector<std::string> set;  // preferences the engine was asked to set
  };
  const std::vector<Case> cases{
      {"all settable", nullptr, 1, {"credentials_enable_service", "credentials_enable_autosignin"}},
      {"second not settable", {{"call", "CanSetPreference"}, {"name", "credentials_enable_autosignin"}, {"result", false}},
       -1, {"credentials_enable_service"}},
      {"first refused", {{"call", "SetPreference"}, {"name", "credentials_enable_service"}, {"result", false}}, -1,
       {"credentials_enable_service"}},
      {"second refused", {{"call", "SetPreference"}, {"name", "credentials_enable_autosignin"}, {"result", false}}, -1,
       {"credentials_enable_service", "credentials_enable_autosignin"}},
  };
  for (const Case& c : cases) {
    // Drops the calls of the previous case, which would otherwise show up in this one's list.
    control({{"op", "journal"}, {"clear", true}});
    if (!c.script.is_null()) {
      Json script = c.script;
      script["op"] = "script";
      control(script);
    }
    CefRefPtr<QuillmoretChromiumRequestContextHandler> handler = new QuillmoretChromiumRequestContextHandler;
    CefRefPtr<CefRequestContext> context = CefRequestContext::CreateContext(CefRequestContextSettings(), handler.get());
    // Creating the context only queues the report, so the status must still be untouched here.
    EXPECT_EQ(handler->credential_policy_status(), 0) << c.label;
    qm::platform::drain_main_queue();  // the engine reports the context on the UI thread
    EXPECT_EQ(handler->credential_policy_status(), c.status) << c.label;
    std::vector<std::string> set;
    const Json journal = control({{"op", "journal"}});
    for (const auto& call : journal["calls"]) {
      if (call["call"] == "SetPreference") set.push_back(call["name"]);
    }
    EXPECT_EQ(set, c.set) << c.label;
    if (c.status == 1) {
      for (const char* name : kDisabledPreferences) {
        CefRefPtr<CefValue> value = context->GetPreference(name);
        ASSERT_TRUE(value) << name;
        EXPECT_EQ(value->GetType(), VTYPE_BOOL);
        EXPECT_FALSE(value->GetBool());
      }
    }
    // A script left in place could also affect the next case, so it is cleared under the same call
    // name.
    if (!c.script.is_null()) control({{"op", "script"}, {"call", c.script["call"]}, {"clear", true}});
  }
  CefRefPtr<QuillmoretChromiumRequestContextHandler> handler = new QuillmoretChromiumRequestContextHandler;
  // A null context counts as a failure: the policy can't be applied to it.
  handler->OnRequestContextInitialized(nullptr);
  EXPECT_EQ(handler->credential_policy_status(), -1);
}

}  // namespace
}  // namespace qm::chromium_bridge
