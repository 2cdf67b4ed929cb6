/*
 * Checks how the browser process sets up its switches and answers events from the engine, by
 * driving a bridge host from outside. Each test bootstraps a host, starts the runtime with an init
 * command, fires events as JSON control requests and then reads the recorded calls by name. The
 * main loop moves only when a test advances it, so work that must wait for the main thread can be
 * seen as missing first and present afterwards. Clearing the journal between steps keeps earlier
 * calls out of later checks.
 */
#include <gtest/gtest.h>

#include "chromium_bridge/bridge_host.h"

namespace qm::chromium_bridge::test {
namespace {

using Names = std::vector<std::string>;

Names names_of(const std::vector<Json>& calls) {
  Names names;
  for (const auto& call : calls) names.push_back(call["name"]);
  return names;
}

TEST(ChromiumBrowserProcess, SwitchesOfTheBrowserProcessInOrder) {
  const Names kDisables{"disable-chrome-login-prompt", "disable-background-timer-throttling",
                        "disable-backgrounding-occluded-windows", "disable-renderer-backgrounding"};
  struct Case {
    std::vector<std::string> arguments;
    bool headless_removed;
    bool real_keychain = false;  // the keychain probe succeeds
  };
  // The headless switch is removed only when --eval came with it; alone it stays. The keychain
  // probe varies independently, which shows that the two decisions do not affect each other.
  for (const Case& c : {Case{{}, false}, Case{{"--eval", "--headless"}, true}, Case{{"--headless"}, false},
                        Case{{"--eval"}, false}, Case{{}, false, true}, Case{{"--eval", "--headless"}, true, true}}) {
    const std::string label = ::testing::PrintToString(c.arguments) + (c.real_keychain ? " real keychain" : "");
    qm::test::TempDir dir("qmcr");
    BridgeHost host(c.arguments, {{"QM_BRIDGE_HOST_PREPARE", c.real_keychain ? "" : "exit:1"}});
    host.bootstrap();
    ASSERT_EQ(host.send("init " + dir.path() + "/cache")["value"], c.real_keychain ? 1 : 3) << label;
    Names appended = kDisables;
    // Without a working keychain the mock switch is added last, after the four fixed ones, and the
    // comparison checks that order too.
    if (!c.real_keychain) appended.push_back("use-mock-keychain");
    EXPECT_EQ(names_of(host.calls("AppendSwitch")), appended) << label;
    EXPECT_EQ(names_of(host.calls("RemoveSwitch")), c.headless_removed ? Names{"headless"} : Names{}) << label;
    const Json switches = host.calls("CefInitialize")[0]["switches"];
    const bool has_headless = std::find(switches.begin(), switches.end(), "headless") != switches.end();
    // Looks at the switches the engine was actually started with, so a removal that was recorded
    // but had no effect would fail.
    EXPECT_EQ(has_headless, !c.headless_removed && c.arguments.size() == 1 && c.arguments[0] == "--headless")
        << label;
  }
}

TEST(ChromiumBrowserProcess, ChildProcessesRelaunchAndPumpRequestsFromEngineThreads) {
  qm::test::TempDir dir("qmcr");
  BridgeHost host;
  host.bootstrap();
  // Before init the event has nothing to answer it, so the reply is an error rather than a result.
  EXPECT_TRUE(host.control({{"op", "event"}, {"handler", "OnAlreadyRunningAppRelaunch"}}).contains("error"));
  ASSERT_EQ(host.send("init " + dir.path() + "/cache")["value"], 3);
  // Init itself appends switches, which would hide whether the renderer event below adds any.
  host.control({{"op", "journal"}, {"clear", true}});
  const Json child = host.control({{"op", "event"}, {"handler", "OnBeforeCommandLineProcessing"},
                                   {"process_type", "renderer"}});
  EXPECT_EQ(child["result"], Json::array());
  EXPECT_TRUE(host.calls("AppendSwitch").empty());

  const Json relaunch = host.control({{"op", "event"}, {"handler", "OnAlreadyRunningAppRelaunch"}});
  EXPECT_EQ(relaunch["result"], true);
  EXPECT_TRUE(host.calls("activateIgnoringOtherApps").empty());  // queued for the main loop
  host.control({{"op", "advance"}, {"ms", 0}});
  const auto activations = host.calls("activateIgnoringOtherApps");
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0]["flag"], true);

  host.control({{"op", "journal"}, {"clear", true}});
  host.control({{"op", "event"}, {"handler", "OnScheduleMessagePumpWork"}, {"delay_ms", 0}, {"threads", 8}});
  EXPECT_TRUE(host.calls("CefDoMessageLoopWork").empty());  // nothing runs off the main thread
  host.control({{"op", "advance"}, {"ms", 0}});
  // At least one, not eight: requests from several threads may be served by a single pass.
  EXPECT_GE(host.calls("CefDoMessageLoopWork").size(), 1u);
  EXPECT_EQ(host.send("shutdown")["value"], true);
  host.control({{"op", "journal"}, {"clear", true}});
  // A full second gives a leftover timer the chance to fire.
  host.control({{"op", "advance"}, {"ms", 1000}});
  EXPECT_TRUE(host.calls("CefDoMessageLoopWork").empty());  // the pump is gone with the runtime
}

}  // namespace
}  // namespace qm::chromium_bridge::test
