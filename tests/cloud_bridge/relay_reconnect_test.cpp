// The reconnect loop and the relay threads: the back-off, the reset after a
// clean end, and when a workspace's relay stops for good.
#include <filesystem>
#include <gtest/gtest.h>

#include <signal.h>

#include <semaphore>
#include <sstream>

#include "cloud_bridge/relay/identity.h"
#include "cloud_bridge/relay/spawn.h"
#include "support/cloud_api_stand_in.h"
#include "support/relay_runtime_harness.h"
#include "support/relay_stand_in.h"
#include "support/stderr_capture.h"

namespace qm::cloud_bridge {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "rt_0123456789abcdefghijklmnopqrstuvwxyz-ABCD";
const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
// Logged once for each failed attempt and not after a clean end; the tests count it in the
// captured stderr.
const char kDisconnected[] = "Cloud relay disconnected; reconnecting with fresh scoped admission";

// The back-off delays the loop asked for; with a gate, each wait holds the
// loop until the test lets it go on.
struct RecordedBackoff {
  std::mutex lock;
  std::vector<long> delays;
  // A release made before the loop reaches its wait is kept, so the test cannot lose a wake-up.
  std::counting_semaphore<1000> gate{0};
  // Read by the loop without the lock, so it must be set before the loop starts.
  bool gated = false;

  size_t count() {
    std::lock_guard<std::mutex> l(lock);
    return delays.size();
  }
  std::vector<long> all() {
    std::lock_guard<std::mutex> l(lock);
    return delays;
  }
};

// Replaces the real wait: the hook is given the delay the loop chose, records it and asks for a
// sleep of zero, so a 30-second back-off costs no time. It shares ownership of the recorder with
// the test.
RelayTimings recorded_timings(const std::shared_ptr<RecordedBackoff>& backoff) {
  RelayTimings timings = test::quick_relay_timings();
  timings.backoff_sleep = [backoff](std::chrono::seconds delay) {
    {
      // Released before the gate wait; otherwise count() would block the test thread that has to
      // open the gate.
      std::lock_guard<std::mutex> l(backoff->lock);
      backoff->delays.push_back(delay.count());
    }
    // The wait is bounded, so a test that fails early and never opens the gate does not hold the
    // loop forever.
    if (backoff->gated) backoff->gate.try_acquire_for(60s);
    return std::chrono::milliseconds(0);
  };
  return timings;
}

size_t count_lines(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

class RelayReconnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    state = new_cloud_bridge_state(home.path() + "/cloud-bridge");
    Workspace workspace;
    workspace.id = kWorkspace;
    workspace.root = home.path();
    workspace.relay = Config{api.origin(), kToken};
    state->records.workspaces[kWorkspace] = workspace;
    auto identity = load_relay_identity(state->bridge_dir, workspace);
    ASSERT_TRUE(identity.ok()) << identity.error();
    // One answer for all attempts. It has no ticket_generation, which the host accepts.
    api.respond(Json{{"status", 200},
                     {"body", Json{{"relay_url", relay.ws_url()},
                                   {"host_id", identity.value().identity["host_id"]},
                                   {"ticket", "tkt-0123"}}
                                  .dump()}});
  }
  // This is how the tests stop a loop for good: it finds the settings gone and ends instead of
  // reconnecting.
  void remove_relay_settings() {
    std::lock_guard<std::mutex> l(state->records_lock);
    state->records.workspaces[kWorkspace].relay.reset();
  }
  // Threads of this process: a relay thread that has let go of its
  // workspace still unwinds its connection before it ends.
  static size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  }
  bool relay_running() {
    std::lock_guard<std::mutex> l(state->running_relays_lock);
    return state->running_relays.count(kWorkspace) == 1;
  }
  size_t count_events(const std::string& name) {
    size_t n = 0;
    for (const Json& e : relay.events()) n += e["ev"] == name;
    return n;
  }

  test::TempDir home{"qmreconnect"};
  test::CloudApiStandIn api;
  test::RelayStandIn relay;
  std::shared_ptr<CloudBridgeState> state;
};

TEST_F(RelayReconnectTest, FailuresDoubleTheDelayUpToThirtySecondsWithOneLineEach) {
  relay.command(Json{{"op", "config"}, {"refuse", true}});
  auto backoff = std::make_shared<RecordedBackoff>();
  test::StderrCapture log(home.file("log"));
  {
    std::lock_guard<std::mutex> l(state->running_relays_lock);
    // The loop is started directly here and not through spawn_relay_thread, so the test enters the
    // workspace itself. The last check then shows that the loop takes the entry out when it ends.
    state->running_relays.insert(kWorkspace);
  }
  test::RelayRuntimeHarness harness(recorded_timings(backoff));
  harness.reconnect(kWorkspace, state);
  ASSERT_TRUE(test::eventually([&] { return backoff->count() >= 7; }, 120s));
  remove_relay_settings();
  ASSERT_TRUE(harness.wait_finished());

  const std::vector<long> delays = backoff->all();
  // The loop is not gated and may make more attempts before it sees the settings gone, so only the
  // first seven delays are compared: 1 doubles to 16, and 32 is cut to 30.
  const std::vector<long> first(delays.begin(), delays.begin() + 7);
  EXPECT_EQ(first, (std::vector<long>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_EQ(count_lines(log.text(), kDisconnected), delays.size());
  // The stand-in reports on its own output, read by another thread: the
  // refusal of the last attempt can still be on its way.
  EXPECT_TRUE(test::eventually([&] { return count_events("refused") >= delays.size(); }, 30s));
  EXPECT_EQ(count_events("refused"), delays.size());
  EXPECT_FALSE(relay_running());
}

// Each wait for count() == n means that the loop is held in its nth back-off. What the test
// changes then applies to the next attempt and cannot race with it.
TEST_F(RelayReconnectTest, ACleanEndWaitsOneSecondAndResetsTheDelay) {
  relay.command(Json{{"op", "config"}, {"refuse", true}});
  auto backoff = std::make_shared<RecordedBackoff>();
  backoff->gated = true;
  test::StderrCapture log(home.file("log"));
  test::RelayRuntimeHarness harness(recorded_timings(backoff));
  harness.reconnect(kWorkspace, state);

  ASSERT_TRUE(test::eventually([&] { return backoff->count() == 1; }, 60s));  // refused
  relay.command(Json{{"op", "config"}, {"refuse", false}});
  backoff->gate.release();
  auto first = relay.wait_event("proof");
  ASSERT_TRUE(first);
  relay.command(Json{{"op", "send"}, {"conn", (*first)["conn"]}, {"type", 10}});  // end frame
  ASSERT_TRUE(test::eventually([&] { return backoff->count() == 2; }, 60s));
  // Taken while the loop is still held, so the second proof cannot come before this mark.
  const size_t from = relay.event_count();
  backoff->gate.release();
  auto second = relay.wait_event("proof", 0, from);
  ASSERT_TRUE(second);
  relay.command(Json{{"op", "close"}, {"conn", (*second)["conn"]}});  // WebSocket close
  ASSERT_TRUE(test::eventually([&] { return backoff->count() == 3; }, 60s));
  relay.command(Json{{"op", "config"}, {"refuse", true}});
  backoff->gate.release();
  ASSERT_TRUE(test::eventually([&] { return backoff->count() == 4; }, 60s));
  remove_relay_settings();
  backoff->gate.release();
  ASSERT_TRUE(harness.wait_finished());

  // A clean end sets the delay back to 1 before the wait, and the delay doubles after each wait.
  // Refused, end frame, close, refused thus give 1, 1, 1, 2; without the reset it would be 1, 2,
  // 4, 8.
  EXPECT_EQ(backoff->all(), (std::vector<long>{1, 1, 1, 2}));
  EXPECT_EQ(count_lines(log.text(), kDisconnected), 2u);
}

TEST_F(RelayReconnectTest, TheLoopEndsWithTheBridgeState) {
  relay.command(Json{{"op", "config"}, {"refuse", true}});
  auto backoff = std::make_shared<RecordedBackoff>();
  backoff->gated = true;
  test::RelayRuntimeHarness harness(recorded_timings(backoff));
  harness.reconnect(kWorkspace, state);
  ASSERT_TRUE(test::eventually([&] { return backoff->count() == 1; }, 60s));
  // The loop holds no reference while it sleeps, so the state can go.
  std::weak_ptr<CloudBridgeState> weak = state;
  // The fixture held the last strong reference, so a loop that kept one of its own across the
  // back-off would fail the next check.
  state.reset();
  EXPECT_TRUE(weak.expired());
  backoff->gate.release();
  EXPECT_TRUE(harness.wait_finished());
}

TEST_F(RelayReconnectTest, OneThreadPerWorkspaceUntilItsSettingsGo) {
  const size_t threads_before = thread_count();
  auto timings = test::quick_relay_timings();
  spawn_relay_thread(state, kWorkspace, timings);
  // The second call must do nothing, because the workspace is already running; the single upgrade
  // counted below confirms it.
  spawn_relay_thread(state, kWorkspace, timings);
  ASSERT_TRUE(relay.wait_event("proof"));
  remove_relay_settings();
  ASSERT_TRUE(test::eventually([&] { return !relay_running(); }, 60s));
  EXPECT_EQ(count_events("upgrade"), 1u);

  // Stopped for good: a later enable starts a new thread.
  {
    std::lock_guard<std::mutex> l(state->records_lock);
    state->records.workspaces[kWorkspace].relay = Config{api.origin(), kToken};
  }
  const size_t from = relay.event_count();
  spawn_relay_thread(state, kWorkspace, timings);
  // Needs no wait: the workspace is marked as running before spawn_relay_thread returns.
  EXPECT_TRUE(relay_running());
  ASSERT_TRUE(relay.wait_event("proof", 0, from));
  remove_relay_settings();
  EXPECT_TRUE(test::eventually([&] { return !relay_running(); }, 60s));
  // Every relay thread has ended, not only let go of the workspace, before
  // the test's stand-ins and state go.
  EXPECT_TRUE(test::eventually([&] { return thread_count() <= threads_before; }, 60s));
}

}  // namespace
}  // namespace qm::cloud_bridge
