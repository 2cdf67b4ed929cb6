/*
 * Drives the message pump against the platform double, whose journal records engine work calls,
 * timer creations and timer invalidations. A request is posted with PostMessagePumpWork, takes
 * effect when the main queue is drained, and is then checked by reading the journal, which also
 * empties it, so each expectation covers the calls since the previous look. Time is virtual in the
 * timer tests. The last two tests use the application object instead and check event scope and
 * termination through the same journal.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "chromium_bridge/runtime/browser_process_app.h"
#include "chromium_bridge/runtime/message_pump.h"
#include "chromium_bridge/runtime/quillmoret_chromium_application.h"
#include "base/json.h"
#include "platform/control.h"
#include "platform/dispatch_queue.h"

namespace qm::chromium_bridge {
namespace {

Json control(const Json& request) { return *parse_json_strict(qm_platform_control(dump_json(request).c_str())); }

// The journal's pump calls since the last look, in short form: "work",
// "timer <seconds>", "invalidate".
std::vector<std::string> pump_calls() {
  std::vector<std::string> calls;
  const Json journal = control({{"op", "journal"}, {"clear", true}});
  for (const auto& call : journal["calls"]) {
    const std::string name = call["call"];
    if (name == "CefDoMessageLoopWork") calls.push_back("work");
    // std::to_string gives six decimals, so 0.033 becomes "0.033000" and the first five characters
    // "0.033"; 0.01 becomes "0.010".
    if (name == "timerWithTimeInterval") calls.push_back("timer " + std::to_string(call["interval"].get<double>()).substr(0, 5));
    if (name == "invalidate") calls.push_back("invalidate");
  }
  return calls;
}

using Calls = std::vector<std::string>;

class MessagePumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeMessagePump();
    control({{"op", "journal"}, {"clear", true}});
  }
  void TearDown() override {
    // Invalidate before draining: requests still in the queue are then dropped instead of running
    // a pass or setting a timer that reaches the next test.
    InvalidateScheduledMessagePumpWork();
    control({{"op", "script"}, {"call", "CefDoMessageLoopWork"}, {"clear", true}});
    qm::platform::drain_main_queue();
  }
  // A request as the engine makes one, then the main loop's turn.
  static void request(int64_t delay_ms) {
    PostMessagePumpWork(delay_ms);
    qm::platform::drain_main_queue();
  }
};

TEST_F(MessagePumpTest, ScheduleWorkKeepsAtMostOneTimerOfAtMost33Ms) {
  request(kIdlePumpDelay);
  EXPECT_EQ(pump_calls(), (Calls{"timer 0.033"}));
  request(kIdlePumpDelay);  // a pending timer stays
  EXPECT_EQ(pump_calls(), Calls{});
  // 500 ms is cut to the 33 ms cap. The new timer is as long as the old one, yet unlike an idle
  // request it replaces it, hence the "invalidate".
  request(500);
  EXPECT_EQ(pump_calls(), (Calls{"invalidate", "timer 0.033"}));
  request(10);
  EXPECT_EQ(pump_calls(), (Calls{"invalidate", "timer 0.010"}));
  for (int64_t now : {0, -5}) {
    PostMessagePumpWork(now);
    qm::platform::drain_main_queue();  // the pass, which asks for the idle timer
    qm::platform::drain_main_queue();
    EXPECT_EQ(pump_calls(), (Calls{"invalidate", "work", "timer 0.033"})) << now;
  }
  // 32 of the 33 ms pass without a call; the single millisecond after that makes the timer due.
  qm::platform::advance_virtual_clock(32);
  EXPECT_EQ(pump_calls(), Calls{});
  qm::platform::advance_virtual_clock(1);  // the timer fires: a pass, then the idle timer again
  qm::platform::drain_main_queue();
  EXPECT_EQ(pump_calls(), (Calls{"invalidate", "work", "timer 0.033"}));
}

TEST_F(MessagePumpTest, RequestsAfterTeardownAreDropped) {
  // The join guarantees that this request is queued before the pump is invalidated; the second one
  // arrives afterwards. The 100 ms exceed the 33 ms cap, so a surviving timer would show up too.
  std::thread([] { PostMessagePumpWork(0); }).join();  // queued for the main thread
  InvalidateScheduledMessagePumpWork();
  PostMessagePumpWork(0);
  qm::platform::drain_main_queue();
  qm::platform::advance_virtual_clock(100);
  EXPECT_EQ(pump_calls(), Calls{});
}

TEST_F(MessagePumpTest, ARequestFromInsideAPassGivesExactlyOneMorePass) {
  CefSettings settings;
  CefRefPtr<QuillmoretBrowserProcessApp> app = new QuillmoretBrowserProcessApp;
  ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));
  control({{"op", "script"}, {"call", "CefDoMessageLoopWork"}, {"schedule_delay_ms", 0}, {"times", 1}});
  pump_calls();
  request(0);
  // Two passes need fewer turns than four; the spare ones would expose a pass that keeps asking
  // for another.
  for (int i = 0; i < 4; ++i) qm::platform::drain_main_queue();
  const Calls calls = pump_calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "work"), 2) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls.back(), "timer 0.033");
  CefShutdown();
}

TEST_F(MessagePumpTest, EightEngineThreadsAtOnce) {
  CefSettings settings;
  CefRefPtr<QuillmoretBrowserProcessApp> app = new QuillmoretBrowserProcessApp;
  ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, app.get(), nullptr));
  std::atomic<int> done{0};
  std::vector<std::thread> engine_threads;
  for (int t = 0; t < 8; ++t) {
    engine_threads.emplace_back([&, t] {
      // Every third request is idle; the others run from -5 to 34, so they cover immediate work,
      // short timers and one value above the cap. For t = 0, i = 1 gives -4.
      for (int i = 0; i < 200; ++i) app->OnScheduleMessagePumpWork(i % 3 == 0 ? kIdlePumpDelay : (i + t) % 40 - 5);
      ++done;
    });
  }
  while (done < 8) qm::platform::run_main_loop(std::chrono::milliseconds(2));
  for (auto& thread : engine_threads) thread.join();
  // The second turn is for the idle timer that a pass in the first may ask for.
  qm::platform::drain_main_queue();
  qm::platform::drain_main_queue();
  // Whatever the order, at most one timer is left pending.
  int pending = 0;
  // A fired timer is journalled as invalidated too, so the running balance is the number of timers
  // alive: timer, invalidate, timer leaves 1.
  for (const auto& call : pump_calls()) {
    if (call.starts_with("timer")) ++pending;
    if (call == "invalidate") --pending;
  }
  EXPECT_LE(pending, 1);
  EXPECT_GE(pending, 0);
  InvalidateScheduledMessagePumpWork();
  CefShutdown();
}

TEST(ChromiumApplication, SendsEventsInsideTheScopeOnlyWhileInitialized) {
  auto* application = static_cast<QuillmoretChromiumApplication*>(
      qm::platform::Application::shared([] { return new QuillmoretChromiumApplication; }));
  // Starts as true so that the check also proves the callback ran and wrote false.
  bool inside = true;
  application->send_event([&] { inside = application->isHandlingSendEvent(); });
  EXPECT_FALSE(inside);  // the runtime is not initialised here
}

TEST(ChromiumApplication, TerminateForwardsAndBeginsNoShutdown) {
  auto* application = static_cast<QuillmoretChromiumApplication*>(
      qm::platform::Application::shared([] { return new QuillmoretChromiumApplication; }));
  qm_platform_control(R"({"op":"journal","clear":true})");
  const int sender = 0;
  application->terminate(&sender);
  application->completeTerminationAfterChromiumShutdown(nullptr);
  const Json journal = *parse_json_strict(qm_platform_control(R"({"op":"journal"})"));
  std::vector<Json> calls;
  for (const Json& entry : journal["calls"]) {
    if (entry["call"] == "terminate") calls.push_back(entry);
  }
  ASSERT_EQ(calls.size(), 2u) << journal.dump();
  EXPECT_EQ(calls[0]["call"], "terminate");
  // The journal holds the sender as a number, so the address of a local is enough to recognise it;
  // the null sender below reads 0.
  EXPECT_EQ(calls[0]["sender"], static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&sender)));
  EXPECT_EQ(calls[1]["call"], "terminate");
  EXPECT_EQ(calls[1]["sender"], 0u);
}

}  // namespace
}  // namespace qm::chromium_bridge
