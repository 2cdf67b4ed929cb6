// The page handler's own steps on a page record without a Chromium behind
// it: routing and refusals, the action lock, automation contexts and element
// references, the control check with viewers, and the activity record.
// What needs a live page is tested with real Chromium through the daemon.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "browser_host/cdp.h"
#include "browser_host/page_control.h"
#include "browser_host/page_verbs.h"

namespace qm::browser {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A success is returned as marked text instead of failing here, so a comparison with an expected
// error prints what came back.
std::string error_of(const PageResult& outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) return *text;
  return "(result) " + dump_json(std::get<Json>(outcome));
}

// The counterpart for expected successes. ADD_FAILURE records the error and lets the function go
// on to return null, where an ASSERT would not compile in a function that returns a value.
Json result_of(const PageResult& outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) {
    ADD_FAILURE() << *text;
    return nullptr;
  }
  return std::get<Json>(outcome);
}

// Each test gets a fresh page, so no context, viewer or activity carries over. The helpers that
// touch page state take page_lock themselves, and it is not recursive: a test must let go of it
// before calling them.
class PageVerbs : public ::testing::Test {
 protected:
  PageVerbs() {
    // This id comes back in the answers of engine.use, task and done. The generation "rt-1" is
    // what a viewer's runtime_generation is compared with.
    page_.browser_id = "b-1";
    page_.runtime_generation = "rt-1";
  }
  // Goes through the handler's entry point, so routing, checks and locking all take part and not
  // just the verb itself.
  PageResult call(const std::string& method, const Json& params = Json::object()) {
    return handle_browser_page_request(page_, method, params);
  }
  // Returns a copy, made before the lock is released, so the caller can look at it without holding
  // the lock.
  Json activity() {
    std::lock_guard<std::mutex> lock(page_.page_lock);
    return page_.activity;
  }
  // Moves the time the viewer was last seen back by `idle`, which lets a test reach the idle limit
  // without sleeping. For a viewer already attached, it overwrites the old time.
  void attach_viewer(const std::string& id, Clock::duration idle = 0s) {
    std::lock_guard<std::mutex> lock(page_.page_lock);
    page_.viewers[id] = Clock::now() - idle;
  }
  // Sets the controller without asking whether that viewer is attached, so attach it first.
  void give_control(const std::string& id) {
    std::lock_guard<std::mutex> lock(page_.page_lock);
    page_.controller = id;
  }

  BrowserPage page_;
};

TEST_F(PageVerbs, RoutesRefusalsAndRequiredParams) {
  // With no Chromium behind the page, this text means that a verb got past its own checks and
  // tried to reach the browser.
  const std::string stopped = kBrowserStoppedText;
  struct Case {
    const char* method;
    Json params;
    std::string error;  // empty: succeeds with `answer`
    // Left null in the cases that expect an error, where it is not looked at.
    Json answer;
  };
  // A value of the wrong type is refused with the same words as a missing one, as with the number
  // given for `url`. A new page has generation 0, so inspect refuses 7 and goes on with 0 until it
  // finds the browser gone. The zero timeout makes download.wait answer without waiting for the
  // file.
  const Case cases[] = {
      {"browser.is_webview_focused", Json::object(), "", {{"focused", false}, {"remote", true}}},
      {"browser.engine.use", {{"engine", "chromium"}}, "", {{"ok", true}, {"browser_id", "b-1"}, {"requested_engine", "chromium"}}},
      {"browser.engine.use", {{"engine", "default"}}, "", {{"ok", true}, {"browser_id", "b-1"}, {"requested_engine", "chromium"}}},
      {"browser.engine.use", {{"engine", "webkit"}}, "not_supported: Remote browsers do not support browser.engine.use yet"},
      {"browser.viewport.set", Json::object(), "not_supported: Remote browsers do not support browser.viewport.set yet"},
      {"browser.click", Json::object(), "selector is required"},
      {"browser.fill", {{"selector", "#a"}}, "value is required"},
      {"browser.press", {{"selector", "#a"}}, stopped},
      {"browser.wait", Json::object(), "type is required"},
      {"browser.wait", {{"type", "soon"}}, "Unknown browser wait type"},
      {"browser.wait", {{"type", "url"}}, "pattern is required"},
      {"browser.snapshot", {{"mode", "brief"}}, "Snapshot mode must be interactive or full"},
      {"browser.input", Json::object(), "event is required"},
      {"browser.input", {{"event", {{"key", "a"}}}}, "type is required"},
      {"browser.input", {{"event", {{"type", "touchStart"}}}}, "Unsupported browser input event"},
      {"browser.get.count", Json::object(), "selector is required"},
      {"browser.frame.main", Json::object(), "", {{"ok", true}}},
      {"browser.navigate", Json::object(), "url is required"},
      {"browser.navigate", {{"url", 5}}, "url is required"},
      {"browser.eval", Json::object(), "script is required"},
      {"browser.addinitscript", Json::object(), "script is required"},
      {"browser.addscript", Json::object(), "script is required"},
      {"browser.addstyle", {{"script", "x"}}, "css is required"},
      {"browser.frame.select", Json::object(), "selector is required"},
      {"browser.inspect", {{"y", 1}}, "x is required"},
      {"browser.inspect", {{"x", "1"}, {"y", 1}}, "x is required"},
      {"browser.inspect", {{"x", 1}}, "y is required"},
      {"browser.cookies.set", {{"value", "v"}}, "name is required"},
      {"browser.cookies.set", {{"name", "n"}}, "value is required"},
      {"browser.storage.get", Json::object(), "type is required"},
      {"browser.storage.set", {{"type", "cookie"}, {"key", "a"}}, "Storage type must be local or session"},
      {"browser.state.save", Json::object(), "path is required"},
      {"browser.state.load", {{"path", "state.json"}}, "Relative artifact paths need a worktree or cwd"},
      // A device or FIFO would block the read, and with it the page.
      {"browser.state.load", {{"path", "/dev/null"}}, "Browser state file is not a regular file: /dev/null"},
      {"browser.download.wait", {{"path", "/nonexistent/file.bin"}, {"timeout", uint64_t{0}}},
       "Download not found at /nonexistent/file.bin"},
      // Past their checks, verbs reach DevTools, which is gone here.
      {"browser.cookies.get", Json::object(), stopped},
      {"browser.state.save", {{"path", "/tmp/state.json"}}, stopped},
      {"browser.console.list", Json::object(), stopped},
      {"browser.eval", {{"script", "1"}}, stopped},
      {"browser.reload", Json::object(), stopped},
      {"browser.dialog.accept", Json::object(), stopped},
      // Inspect refuses a point meant for another document first.
      {"browser.inspect", {{"x", 1}, {"y", 1}, {"generation", uint64_t{7}}},
       "browser_generation_changed: refresh the page before sending input"},
      {"browser.inspect", {{"x", 1}, {"y", 1}, {"generation", uint64_t{0}}}, stopped},
  };
  for (const auto& c : cases) {
    // All cases run on the same page, one after another, so a new case must not leave state behind
    // that changes a later one.
    auto outcome = call(c.method, c.params);
    if (c.error.empty()) {
      // The whole answer is compared, so an extra member fails too.
      EXPECT_EQ(result_of(outcome), c.answer) << c.method << " " << c.params.dump();
    } else {
      EXPECT_EQ(error_of(outcome), c.error) << c.method << " " << c.params.dump();
    }
  }
}

TEST_F(PageVerbs, ActivityIsRecordedForSucceededActingVerbsOfTheAgent) {
  EXPECT_EQ(result_of(call("browser.task", {{"agent", "claude"}, {"task", "Check the login"}})),
            (Json{{"ok", true}, {"browser_id", "b-1"}}));
  // The task call gave no intent, which is stored as null rather than left out.
  EXPECT_EQ(activity(), (Json{{"agent", "claude"}, {"task", "Check the login"}, {"intent", nullptr}}));
  // Read-only and failed verbs leave it.
  call("browser.is_webview_focused", {{"agent", "x"}});
  // This verb would count as acting, but it fails without a browser, and only success is recorded.
  call("browser.eval", {{"script", "1"}, {"agent", "x"}});
  EXPECT_EQ(activity()["task"], "Check the login");

  // The agent may be any JSON value and is kept as it was given, here an object.
  call("browser.frame.main", {{"agent", {{"name", "a"}}}, {"intent", "pick the top frame"}});
  // The record is replaced and not merged: the task from before is gone, and the name of the
  // method is there instead.
  EXPECT_EQ(activity(), (Json{{"agent", {{"name", "a"}}}, {"intent", "pick the top frame"}, {"method", "browser.frame.main"}}));
  EXPECT_EQ(result_of(call("browser.done")), (Json{{"ok", true}, {"browser_id", "b-1"}}));
  // Finishing clears the record altogether instead of emptying its members.
  EXPECT_TRUE(activity().is_null());
  // A null viewer_id counts as no viewer, so the call is taken as the agent's and recorded.
  call("browser.frame.main", {{"viewer_id", nullptr}});
  EXPECT_EQ(activity(), (Json{{"agent", nullptr}, {"intent", nullptr}, {"method", "browser.frame.main"}}));
}

TEST_F(PageVerbs, EachCallerHasItsOwnContextUpToTheLimit) {
  // A different owner_id is enough to make a different caller.
  auto owner = [](size_t i) { return Json{{"owner_id", "agent-" + std::to_string(i)}}; };
  // Each first call of an owner adds a context, so this loop fills the page exactly to its limit.
  for (size_t i = 0; i < kMaxAutomationContexts; ++i) {
    ASSERT_TRUE(std::holds_alternative<Json>(call("browser.frame.main", owner(i)))) << i;
  }
  // Owners are counted from 0, so this index is the first one past the limit.
  EXPECT_EQ(error_of(call("browser.frame.main", owner(kMaxAutomationContexts))),
            "This page has too many automation contexts; open a new session");
  // A full page refuses only new callers; those that already have a context go on working.
  EXPECT_TRUE(std::holds_alternative<Json>(call("browser.frame.main", owner(0))));
  EXPECT_TRUE(std::holds_alternative<Json>(call("browser.is_webview_focused", owner(kMaxAutomationContexts - 1))));
  std::lock_guard<std::mutex> lock(page_.page_lock);
  // The refused caller left no entry behind.
  EXPECT_EQ(page_.automation_contexts.size(), kMaxAutomationContexts);
  // The key ends in a newline and the owner id, with nothing before the newline in these calls.
  EXPECT_TRUE(page_.automation_contexts.contains("\nagent-0"));
}

TEST_F(PageVerbs, ElementReferencesResolveOnlyInTheirOwnContextAndDocument) {
  {
    // The block releases the lock before the calls below.
    std::lock_guard<std::mutex> lock(page_.page_lock);
    // References are planted by hand, since there is no page here to take a snapshot of.
    page_.automation_contexts["\nagent-a"].refs["@e3"] = Json{{"selector", "iframe#f"}, {"role", "frame"}};
    page_.automation_contexts["\nagent-a"].refs["@e4"] = Json{{"role", "frame"}};
    // An earlier choice of frame, there to show at the end that a failed selection does not touch
    // it.
    page_.automation_contexts["\nagent-a"].selected_frame = "iframe#g";
    page_.automation_contexts["\nagent-old"].refs["@e3"] = Json{{"selector", "iframe#f"}};
    // The page is at generation 0, so 9 marks this context as belonging to another document.
    page_.automation_contexts["\nagent-old"].generation = 9;  // refs of an earlier document
  }
  const std::string stale = "Stale element reference; take a new snapshot";
  const std::string stopped = kBrowserStoppedText;
  struct Case {
    const char* owner;
    const char* selector;
    std::string error;
  };
  // The stopped text is the good outcome here: the selector was accepted and only the browser was
  // missing. The plain selector needs no stored reference, so agent-b gets equally far with it.
  const Case cases[] = {
      {"agent-a", "@e3", stopped},        // found: the check goes on to the page
      {"agent-a", "@e4", stale},          // stored without a selector
      {"agent-a", "@e9", stale},
      {"agent-b", "@e3", stale},          // another caller's reference
      {"agent-old", "@e3", stale},        // the document changed since
      {"agent-b", "iframe.plain", stopped},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call("browser.frame.select", {{"owner_id", c.owner}, {"selector", c.selector}})), c.error)
        << c.owner << " " << c.selector;
  }
  std::lock_guard<std::mutex> lock(page_.page_lock);
  // Using the context was enough to drop its old references and bring it to the page's generation
  // 0, so "@e3" cannot come back later.
  EXPECT_TRUE(page_.automation_contexts["\nagent-old"].refs.empty());
  EXPECT_EQ(page_.automation_contexts["\nagent-old"].generation, 0u);
  // The selection through "@e3" failed at the browser, and the frame chosen before is still in
  // place.
  EXPECT_EQ(page_.automation_contexts["\nagent-a"].selected_frame, "iframe#g");
}

TEST_F(PageVerbs, ControlOfAViewerLocksTheAgentOutOfActingVerbs) {
  attach_viewer("v1");
  attach_viewer("v2");
  // v2 stays attached without control, which gives the cases a viewer that may look but not act.
  give_control("v1");
  const std::string user = kUserControlsText;
  struct Case {
    const char* method;
    Json params;
    std::string error;  // empty: passes
  };
  // Control is checked before a verb's own parameters: v2 sends input without an event and is told
  // about control, and state.load is refused before its path is looked at. Dismissing a dialog is
  // held back as well, although dialog answers skip the action lock. The last case has control,
  // but its generation 3 does not match the page's 0.
  const Case cases[] = {
      {"browser.frame.main", {{"agent", "a"}}, user},
      {"browser.dialog.dismiss", Json::object(), user},
      {"browser.is_webview_focused", Json::object(), ""},
      // Reads pass the control check (and then find no Chromium here).
      {"browser.cookies.get", Json::object(), kBrowserStoppedText},
      {"browser.storage.get", {{"type", "local"}}, kBrowserStoppedText},
      {"browser.console.errors", Json::object(), kBrowserStoppedText},
      {"browser.cookies.set", {{"name", "n"}, {"value", "v"}}, user},
      {"browser.storage.clear", {{"type", "local"}}, user},
      {"browser.state.load", {{"path", "/dev/null"}}, user},
      {"browser.frame.main", {{"viewer_id", "v1"}}, ""},
      {"browser.frame.main", {{"viewer_id", "v2"}}, "Another viewer controls this browser"},
      {"browser.is_webview_focused", {{"viewer_id", "v2"}}, ""},
      {"browser.frame.main", {{"viewer_id", "v9"}}, "Browser viewer expired; reconnect"},
      {"browser.viewer.detach", {{"viewer_id", "v9"}}, "Browser viewer expired; reconnect"},
      {"browser.frame.main", {{"viewer_id", "v1"}, {"runtime_generation", "rt-0"}},
       "Browser viewer expired after runtime replacement; reconnect"},
      {"browser.input", {{"viewer_id", "v2"}}, "Another viewer controls this browser"},
      {"browser.input", {{"viewer_id", "v1"}, {"generation", uint64_t{3}}},
       "browser_generation_changed: refresh the page before sending input"},
  };
  for (const auto& c : cases) {
    auto outcome = call(c.method, c.params);
    if (c.error.empty()) {
      // On failure the message shows what the verb answered instead.
      EXPECT_TRUE(std::holds_alternative<Json>(outcome)) << c.method << " " << c.params.dump() << ": " << error_of(outcome);
    } else {
      EXPECT_EQ(error_of(outcome), c.error) << c.method << " " << c.params.dump();
    }
  }
  // Only the viewer's own action was recorded, and not as activity.
  EXPECT_TRUE(activity().is_null());
  {
    std::lock_guard<std::mutex> lock(page_.page_lock);
    // Viewers have contexts of their own, under a prefix that keeps them apart from those of
    // agents.
    EXPECT_TRUE(page_.automation_contexts.contains("viewer:v1"));
    // An unknown viewer is refused before a context is made for it.
    EXPECT_FALSE(page_.automation_contexts.contains("viewer:v9"));
  }

  // Once the controlling viewer has been silent for the idle limit, it is
  // gone with its context and its control.
  attach_viewer("v1", kViewerIdleLimit);
  // The same kind of call was refused in the first case above. No separate cleanup is run: the
  // agent's own request finds the silent viewer and removes it.
  EXPECT_TRUE(std::holds_alternative<Json>(call("browser.frame.main", {{"agent", "a"}})));
  std::lock_guard<std::mutex> lock(page_.page_lock);
  EXPECT_FALSE(page_.controller);
  EXPECT_FALSE(page_.viewers.contains("v1"));
  // v2 was attached with the current time, so it is well within the limit and stays.
  EXPECT_TRUE(page_.viewers.contains("v2"));
  EXPECT_FALSE(page_.automation_contexts.contains("viewer:v1"));
}

TEST_F(PageVerbs, ABusyPageRefusesActionsButNotDialogAnswers) {
  // Stands for an action still in progress. The calls have to come from another thread, because
  // trying to lock this mutex again on the thread that owns it is undefined.
  std::unique_lock<std::timed_mutex> held(page_.action_lock);
  std::thread other([&] {
    // The call returns while the lock is still held, so a caller is told that the page is busy
    // instead of hanging.
    EXPECT_EQ(error_of(call("browser.is_webview_focused")), kBrowserBusyText);
    // Dialog answers do not wait for the action lock.
    EXPECT_EQ(error_of(call("browser.dialog.accept")), kBrowserStoppedText);
  });
  // Joined before the lock is released, so both calls are sure to have met a busy page.
  other.join();
  // Released before the last call, which runs on this thread and needs the lock itself.
  held.unlock();
  // The refusal left nothing behind: the same verb works as soon as the page is free.
  EXPECT_TRUE(std::holds_alternative<Json>(call("browser.is_webview_focused")));
}

}  // namespace
}  // namespace qm::browser
