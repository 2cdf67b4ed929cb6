// Shutting the engine down: the asynchronous form on the main queue's
// virtual clock (browsers asked to close, forced at 3 s, given up at 8 s,
// the completion after the session-only storage is gone), the synchronous
// form's refusal while browsers live, and starting again afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chromium_bridge/bridge/bridge_state.h"
#include "engine_fixture.h"
#include "chromium_bridge/bridge_host.h"

namespace qm::chromium_bridge::test {
namespace {

// What completions received.
struct Completions {
  struct Call {
    int which;
    bool success;
    bool on_main;
    bool storage_gone;
  };
  std::vector<Call> calls;
  std::string storage;  // the session-only root, which must be gone first

  static void first(void* context, bool success) { static_cast<Completions*>(context)->record(1, success); }
  static void second(void* context, bool success) { static_cast<Completions*>(context)->record(2, success); }
  void record(int which, bool success) {
    calls.push_back({which, success, qm::platform::is_main_thread(),
                     !storage.empty() && !std::filesystem::exists(storage)});
  }
};

std::string session_root() {
  const qm::platform::Ref<NSURL> root = QuillmoretChromiumRuntime::sharedRuntime().effectiveCacheRootURL();
  return root ? root->path() : "";
}

bool logged(const std::string& line) {
  const Json log = control({{"op", "log"}});
  for (const Json& entry : log["lines"]) {
    if (entry == line) return true;
  }
  return false;
}

std::vector<bool> forces_of_close_calls() {
  std::vector<bool> forces;
  for (const Json& call : journal_calls("CloseBrowser")) forces.push_back(call["force"]);
  return forces;
}

using ChromiumShutdown = EngineTest;

TEST_F(ChromiumShutdown, WithNoBrowserCompletesAfterStorageRemovalAndAllowsANewStart) {
  Completions completions;
  completions.storage = session_root();
  ASSERT_FALSE(completions.storage.empty());
  ASSERT_TRUE(std::filesystem::exists(completions.storage));

  EXPECT_TRUE(QuillmoretChromiumBeginShutdown(&Completions::first, &completions));
  EXPECT_TRUE(completions.calls.empty());  // never inside the call
  EXPECT_FALSE(QuillmoretChromiumBrowserCreate("about:blank", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_STREQ(QuillmoretChromiumLastError(), "Chromium browser creation is unavailable during shutdown.");
  ASSERT_TRUE(wait_for([&] { return !completions.calls.empty(); }));
  ASSERT_EQ(completions.calls.size(), 1u);
  EXPECT_TRUE(completions.calls[0].success);
  EXPECT_TRUE(completions.calls[0].on_main);
  EXPECT_TRUE(completions.calls[0].storage_gone);
  EXPECT_FALSE(QuillmoretChromiumIsInitialized());
  EXPECT_EQ(journal_calls("CefShutdown").size(), 1u);

  // Completed: refused until the next start, and the late blocks do nothing.
  EXPECT_FALSE(QuillmoretChromiumBeginShutdown(&Completions::second, &completions));
  qm::platform::advance_virtual_clock(9000);
  EXPECT_EQ(completions.calls.size(), 1u);
  EXPECT_TRUE(QuillmoretChromiumShutdown());  // nothing left to shut down

  initialize();
  int number = 0;
  ASSERT_NE(open(&number), nullptr);
  EXPECT_TRUE(QuillmoretChromiumBrowserIsReady(handles_.back()));
  EXPECT_EQ(g_live_browser_count.load(), 1);
}

TEST_F(ChromiumShutdown, ASecondBeginWhileUnderWayKeepsTheFirstCompletion) {
  open();
  Completions completions;
  completions.storage = session_root();
  EXPECT_TRUE(QuillmoretChromiumBeginShutdown(&Completions::first, &completions));
  EXPECT_TRUE(QuillmoretChromiumBeginShutdown(&Completions::second, &completions));
  ASSERT_TRUE(wait_for([&] { return !completions.calls.empty(); }));
  qm::platform::advance_virtual_clock(9000);
  turn();
  ASSERT_EQ(completions.calls.size(), 1u);
  EXPECT_EQ(completions.calls[0].which, 1);
  EXPECT_TRUE(completions.calls[0].success);
  // Each browser was asked politely, by its object and by the engine table.
  for (const bool force : forces_of_close_calls()) EXPECT_FALSE(force);
}

TEST_F(ChromiumShutdown, ABrowserThatClosesAtFiveSecondsIsForcedAtThreeAndTheShutdownCompletes) {
  int number = 0;
  open(&number);
  control({{"op", "script"}, {"call", "CloseBrowser"}, {"closes", false}});
  Completions completions;
  completions.storage = session_root();
  ASSERT_TRUE(QuillmoretChromiumBeginShutdown(&Completions::first, &completions));
  qm::platform::advance_virtual_clock(2999);
  EXPECT_EQ(forces_of_close_calls(), (std::vector<bool>{false, false}));
  qm::platform::advance_virtual_clock(1);
  EXPECT_EQ(forces_of_close_calls(), (std::vector<bool>{false, false, true, true}));
  qm::platform::advance_virtual_clock(2000);
  EXPECT_TRUE(completions.calls.empty());

  // The engine lets the browser go at 5 s.
  EXPECT_FALSE(event({{"op", "event"}, {"handler", "OnBeforeClose"}, {"browser", number}}).contains("error"));
  EXPECT_EQ(g_live_browser_count.load(), 0);
  ASSERT_TRUE(wait_for([&] { return !completions.calls.empty(); }));
  EXPECT_TRUE(completions.calls[0].success);
  EXPECT_TRUE(completions.calls[0].storage_gone);
  qm::platform::advance_virtual_clock(3000);  // past 8 s
  turn();
  EXPECT_EQ(completions.calls.size(), 1u);
  EXPECT_FALSE(logged("[Chromium] Timed out waiting for 0 CEF browser(s); terminating without CefShutdown."));
}

TEST_F(ChromiumShutdown, ABrowserThatNeverClosesFailsAtEightSecondsAndKeepsTheEngine) {
  int first = 0, second = 0;
  open(&first);
  open(&second);
  control({{"op", "script"}, {"call", "CloseBrowser"}, {"closes", false}});
  Completions completions;
  ASSERT_TRUE(QuillmoretChromiumBeginShutdown(&Completions::first, &completions));
  qm::platform::advance_virtual_clock(7999);
  EXPECT_TRUE(completions.calls.empty());
  qm::platform::advance_virtual_clock(1);
  ASSERT_EQ(completions.calls.size(), 1u);
  EXPECT_FALSE(completions.calls[0].success);
  EXPECT_TRUE(completions.calls[0].on_main);
  EXPECT_TRUE(logged("[Chromium] Timed out waiting for 2 CEF browser(s); terminating without CefShutdown."));
  EXPECT_TRUE(QuillmoretChromiumIsInitialized());
  EXPECT_TRUE(journal_calls("CefShutdown").empty());

  // The synchronous form still refuses, naming the count and the browsers
  // as the platform describes a list.
  EXPECT_FALSE(QuillmoretChromiumShutdown());
  EXPECT_EQ(std::string(QuillmoretChromiumLastError()),
            "CEF still owns 2 live browser instance(s) (created=(\n    " + std::to_string(first) + ",\n    " +
                std::to_string(second) + "\n) pending-popups=0).");
  EXPECT_TRUE(QuillmoretChromiumIsInitialized());
  qm::platform::advance_virtual_clock(10000);
  EXPECT_EQ(completions.calls.size(), 1u);
}

TEST_F(ChromiumShutdown, TheLiveCountOfAPendingPopupIsWaitedFor) {
  int opener = 0;
  open(&opener);
  // A popup the engine has announced but not made yet keeps the shutdown
  // waiting until the engine aborts it.
  const Json popup = event({{"op", "event"}, {"handler", "OnBeforePopup"}, {"browser", opener}, {"popup_id", 1},
                            {"user_gesture", true}, {"create", false}});
  ASSERT_EQ(popup["result"], false) << popup;
  control({{"op", "script"}, {"call", "CloseBrowser"}, {"closes", false}});
  Completions completions;
  ASSERT_TRUE(QuillmoretChromiumBeginShutdown(&Completions::first, &completions));
  EXPECT_FALSE(event({{"op", "event"}, {"handler", "OnBeforeClose"}, {"browser", opener}}).contains("error"));
  EXPECT_EQ(g_live_browser_count.load(), 0);  // the opener's end drops its pending popup
  ASSERT_TRUE(wait_for([&] { return !completions.calls.empty(); }));
  EXPECT_TRUE(completions.calls[0].success);
}

TEST(ChromiumShutdownBeforeStart, BeginShutdownBeforeInitialisationIsRefused) {
  BridgeHost host;
  host.bootstrap();
  EXPECT_EQ(host.send("begin_shutdown")["value"], false);
  EXPECT_EQ(host.send("shutdown")["value"], true);  // nothing to shut down
  EXPECT_TRUE(host.calls("CefShutdown").empty());
}

}  // namespace
}  // namespace qm::chromium_bridge::test
