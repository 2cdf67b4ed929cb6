/*
 * Checks which connections of a client receive each kind of notification, what happens to one that
 * stops reading, and how chat events reach the cloud bridge. The fan-out tests connect clients in
 * chosen roles to a TestListener and wait until they are registered, since a sink fired earlier
 * would miss them. To show that something was not delivered, they send a marker last and look at
 * what arrived before it. Backpressure is produced by filling one connection's queue until its
 * writer stalls. The remaining tests compare built params or work on the ServerState directly.
 */
#include "main/notifications.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent_session/chat_run.h"
#include "cloud_bridge/sync_worker.h"
#include "dispatch/server_state.h"
#include "support/test_listener.h"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::TestClient;
using test::TestListener;

struct Connection {
  std::string client_id;
  ChannelRole role;
};

// Fires every sink at "app" once, in this order.
const std::vector<std::string> kSinkMethods = {
    "terminal/output", "terminal/exit",   "agentChat/event", "fs/changed",
    "git/worktreeStatusChanged", "scheduledTask/changed", "agent/rename", "terminal/control",
};

// The returned counts are matched by position with kSinkMethods and the `reached` column of
// RoutesByChannelRole, so a sink added or moved here must be moved there too.
std::vector<size_t> fire_every_sink(const std::shared_ptr<ClientRegistry>& registry,
                                    const std::shared_ptr<ServerState>& state) {
  // This sink takes a terminal id, a sequence number and bytes instead of Json, so a lambda adapts
  // it to the common signature and ignores the Json argument.
  auto output = terminal_output_sink(registry, state);
  std::vector<NotificationSink> sinks = {
      [output](const std::string& client_id, const Json&) { return output(client_id, "t1", 1, "x"); },
      terminal_exit_sink(registry, state),
      agent_chat_event_sink(registry, state), fs_changed_sink(registry),
      worktree_status_changed_sink(registry), scheduled_task_changed_sink(registry),
      agent_rename_sink(registry),           terminal_control_sink(registry),
  };
  std::vector<size_t> reached;
  for (auto& sink : sinks) reached.push_back(sink("app", Json::object()));
  return reached;
}

// What one connection received up to its marker (a marker reaches every
// connection that can get notifications at all).
std::vector<std::string> received_until_marker(TestClient& client) {
  // On a timeout the partial list is returned after the failure is recorded, so the caller's
  // comparison still shows what did arrive.
  std::vector<std::string> methods;
  for (;;) {
    auto message = client.read_message(20s);
    if (!message) {
      ADD_FAILURE() << "no marker";
      return methods;
    }
    // The marker is recognised by its params, since its method differs by role. Ordinary
    // notifications have no such key and count as false.
    if ((*message)["params"].value("marker", false)) return methods;
    methods.push_back((*message)["method"]);
  }
}

// A broadcast is aimed at a role, so one marker is sent for each of the three; otherwise a
// connection that is only terminal or only chat would wait in vain. Call it after the sinks,
// because a reader stops at the first marker.
void fire_markers(ClientRegistry& registry, const std::string& client_id) {
  const Json marker = {{"marker", true}};
  broadcast_notification(registry, "marker/control", marker, client_id, ChannelRole::kControl);
  broadcast_notification(registry, "marker/terminal", marker, client_id, ChannelRole::kTerminal);
  broadcast_notification(registry, "marker/chat", marker, client_id, ChannelRole::kChat);
}

// Copied at start-up, so it must stay below kSinkMethods: objects in one source file are
// initialised in order.
const std::vector<std::string> kEveryMethod = kSinkMethods;
const std::vector<std::string> kTerminalMethods = {"terminal/output", "terminal/exit"};
// Listed in the order of kSinkMethods, because the received methods are compared as a sequence.
const std::vector<std::string> kControlWithTerminalElsewhere = {
    "agentChat/event", "fs/changed", "git/worktreeStatusChanged", "scheduledTask/changed",
    "agent/rename", "terminal/control"};

// Terminal output and exit go to terminal connections and fall back to control ones when there are
// none. Chat events reach a chat connection, the other sinks need a control connection, and bulk
// gets nothing.
TEST(NotificationFanOut, RoutesByChannelRole) {
  struct Case {
    const char* name;
    std::vector<ChannelRole> roles;                  // connections of "app"
    std::vector<std::vector<std::string>> expected;  // per connection
    std::vector<size_t> reached;                     // per sink, in kSinkMethods order
    // What is_client_connected must say: in these cases true exactly when one of the connections
    // has the control role.
    bool connected;
  } cases[] = {
      {"control and terminal",
       {ChannelRole::kControl, ChannelRole::kTerminal},
       {kControlWithTerminalElsewhere, kTerminalMethods},
       {1, 1, 1, 1, 1, 1, 1, 1},
       true},
      {"control only", {ChannelRole::kControl}, {kEveryMethod}, {1, 1, 1, 1, 1, 1, 1, 1}, true},
      {"terminal only", {ChannelRole::kTerminal}, {kTerminalMethods}, {1, 1, 0, 0, 0, 0, 0, 0}, false},
      {"chat only", {ChannelRole::kChat}, {{"agentChat/event"}}, {0, 0, 1, 0, 0, 0, 0, 0}, false},
      {"bulk only", {ChannelRole::kBulk}, {{}}, {0, 0, 0, 0, 0, 0, 0, 0}, false},
      {"two control connections",
       {ChannelRole::kControl, ChannelRole::kControl},
       {kEveryMethod, kEveryMethod},
       {2, 2, 2, 2, 2, 2, 2, 2},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new listener for each case, so no connection of an earlier case can be counted.
    TestListener listener;
    std::vector<TestClient> app;
    for (ChannelRole role : c.roles) app.push_back(listener.client("app", role));
    TestClient other = listener.client("other");  // must see only the broadcast to everyone
    // One more than the roles, for `other`.
    ASSERT_TRUE(listener.wait_registered(c.roles.size() + 1));

    const std::shared_ptr<ClientRegistry> registry = listener.services().clients;
    // scheduledTask/changed also reaches "other", which the count includes.
    std::vector<size_t> reached = fire_every_sink(registry, listener.services().state);
    std::vector<size_t> expected_reached = c.reached;
    // Index 5 is scheduledTask/changed. With two control connections its count is 2 + 1 = 3, while
    // the other sinks report 2.
    expected_reached[5] += 1;
    EXPECT_EQ(reached, expected_reached);
    fire_markers(*registry, "app");
    fire_markers(*registry, "other");

    for (size_t i = 0; i < app.size(); ++i) {
      if (c.roles[i] == ChannelRole::kBulk) continue;  // nothing, not even a marker, reaches it
      SCOPED_TRACE(i);
      EXPECT_EQ(received_until_marker(app[i]), c.expected[i]);
    }
    EXPECT_EQ(received_until_marker(other), std::vector<std::string>{"scheduledTask/changed"});
    // The two queries differ: a client with only a bulk connection has a sink but does not count
    // as connected. Client ids are case-sensitive, as "App" shows.
    EXPECT_EQ(registry->is_client_connected("app"), c.connected);
    EXPECT_TRUE(registry->has_client_sink("app"));
    EXPECT_FALSE(registry->has_client_sink("App"));
  }
}

// The sink number of the newest connection of `client_id`, after filling its
// queue to the frame limit: its writer stalls once the socket buffers are
// full because nobody reads. Zero when the queue could not be stalled.
uint64_t stall_newest_sink(TestListener& listener, const std::string& client_id) {
  // The highest sink number is taken as the newest connection, so callers connect the client they
  // want stalled last.
  uint64_t stuck_sink = 0;
  std::shared_ptr<OutboundQueue> queue;
  for (const auto& s : listener.clients().find_client_sinks(client_id)) {
    if (s.sink_number > stuck_sink) {
      stuck_sink = s.sink_number;
      queue = s.sink.queue;
    }
  }
  if (!queue) return 0;
  // Over 1 KiB each, so the socket buffers fill after a moderate number of frames.
  const std::string filler = R"({"jsonrpc":"2.0","method":"filler","params":")" + std::string(1024, 'f') + "\"}";
  // Top the queue up until the writer has stopped taking from it (the socket
  // is full): a writer still draining would make room for the broadcast.
  for (int round = 0; round < 100; ++round) {
    // The work is in the condition: it enqueues until the queue refuses a frame.
    while (queue->enqueue(filler, "notification:filler")) {
    }
    std::this_thread::sleep_for(50ms);
    // A queue still full after the pause means the writer took nothing in that time. Otherwise the
    // next round fills the gap, for up to 100 rounds, or about 5 seconds of pauses.
    if (queue->frame_count() == kOutboundQueueMaxFrames) return stuck_sink;
  }
  return 0;
}

TEST(NotificationFanOut, AConnectionWhoseQueueRefusesIsDroppedAndTheOthersStillReceive) {
  test::LogCapture log;
  TestListener listener;
  TestClient reader = listener.client("app");
  TestClient stuck = listener.client("app");
  ASSERT_TRUE(listener.wait_registered(2));
  const uint64_t stuck_sink = stall_newest_sink(listener, "app");
  // Zero means the stall did not succeed, and the checks below would then prove nothing.
  ASSERT_NE(stuck_sink, 0u);

  // Only the reader counts as reached. The refused connection is dropped during this same
  // broadcast, which the log, the closed socket and the falling registration count confirm.
  EXPECT_EQ(broadcast_notification(listener.clients(), "fs/changed", Json{{"n", 1}}, "app", ChannelRole::kControl), 1u);
  EXPECT_TRUE(log.contains("dropped backpressured client sink #" + std::to_string(stuck_sink) + " (app)"));
  EXPECT_TRUE(stuck.wait_closed(20s));
  EXPECT_TRUE(listener.wait_registered(1));
  auto received = reader.wait_notification("fs/changed");
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["params"]["n"], 1);
}

TEST(TerminalOutputFanOut, EveryTerminalConnectionGetsTheSameFrameAndAStuckOneIsDropped) {
  test::LogCapture log;
  TestListener listener;
  TestClient first = listener.client("app", ChannelRole::kTerminal);
  TestClient second = listener.client("app", ChannelRole::kTerminal);
  TestClient control = listener.client("app");  // terminal output prefers the terminal connections
  TestClient stuck = listener.client("app", ChannelRole::kTerminal);
  ASSERT_TRUE(listener.wait_registered(4));
  const uint64_t stuck_sink = stall_newest_sink(listener, "app");
  ASSERT_NE(stuck_sink, 0u);

  auto sink = terminal_output_sink(listener.services().clients, listener.services().state);
  std::string chunk;
  // 768 bytes, each byte value three times, so zero bytes and bytes that are not valid UTF-8 have
  // to survive the trip.
  for (int i = 0; i < 3 * 256; ++i) chunk.push_back(static_cast<char>(i));
  // Counts `first` and `second`; `stuck` is dropped and `control` is passed over.
  EXPECT_EQ(sink("app", "t1", 9, chunk), 2u);
  EXPECT_TRUE(log.contains("dropped backpressured client sink #" + std::to_string(stuck_sink) + " (app)"));
  EXPECT_TRUE(stuck.wait_closed(20s));
  // Built by the same helper the params test checks, so this compares delivery; the encoding is
  // checked there against a fixed string.
  const Json expected = terminal_output_params("t1", 9, chunk);
  for (TestClient* client : {&first, &second}) {
    auto received = client->wait_notification("terminal/output");
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["params"], expected);
  }
  // Nothing went to the control connection: its next message is the marker.
  broadcast_notification(listener.clients(), "marker", Json{{"marker", true}}, "app", ChannelRole::kControl);
  auto next = control.read_message(20s);
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["method"], "marker");
}

TEST(NotificationParams, ExitCodesAndTerminalOutput) {
  // A missing exit code is sent as -1 here, while insert_json_exit_code_field writes null for it.
  EXPECT_EQ(terminal_exit_params("t1", std::nullopt), (Json{{"terminalId", "t1"}, {"exitCode", -1}}));
  EXPECT_EQ(terminal_exit_params("t1", 3)["exitCode"], 3);
  Json event = Json::object();
  insert_json_exit_code_field(event, std::nullopt);
  EXPECT_TRUE(event.contains("exitCode") && event["exitCode"].is_null());
  // Replaces the null written before, and shows that a real exit code of 0 is kept apart from a
  // missing one.
  insert_json_exit_code_field(event, 0);
  EXPECT_EQ(event["exitCode"], 0);
  // The bytes 00 ff split into the six-bit groups 0, 15 and 60, which base64 writes as A, P and 8
  // plus one pad character. The length is given because the text starts with a zero byte, where a
  // plain C string would end.
  EXPECT_EQ(terminal_output_params("t1", 5, std::string("\x00\xff", 2)),
            (Json{{"terminalId", "t1"}, {"sequence", 5}, {"data", "AP8="}}));
}

TEST(NotificationSinks, TheDaemonInstallsTheSlotsTheStateHolds) {
  TestListener listener;
  TestClient app = listener.client("app");
  ASSERT_TRUE(listener.wait_registered(1));
  ServerState& state = *listener.services().state;
  // The slots are read and called under the state's lock, which is held until the test ends.
  std::lock_guard<std::mutex> guard(state.sink_lock);
  ASSERT_TRUE(state.agent_rename_sink && state.terminal_control_sink);
  EXPECT_EQ((*state.agent_rename_sink)("app", Json{{"requestId", "r1"}}), 1u);
  // A client without connections is no error; the sink just reports that it reached nobody.
  EXPECT_EQ((*state.terminal_control_sink)("nobody", Json::object()), 0u);
  EXPECT_TRUE(app.wait_notification("agent/rename"));
}

// The cloud bridge hears of a batch of chat events: of their activity by the
// end of the batch, and before the turn sync that the end of a turn starts.
TEST(ChatEventFramedSink, TheBridgeHearsOfActivityBeforeATurnSyncAndByTheLastEvent) {
  auto state = std::make_shared<ServerState>();
  state->cloud_bridge_state = cloud_bridge::new_cloud_bridge_state();
  cloud_bridge::CloudBridgeState& bridge = *state->cloud_bridge_state;
  std::mutex lock;
  std::condition_variable changed;
  std::vector<uint64_t> activity_at_turn_passes;
  bridge.sync_pass_hook = [&](int reason) {
    // Passes started for other reasons are ignored, so the vector holds one entry per turn pass.
    if (reason != static_cast<int>(cloud_bridge::SyncReason::kTurn)) return;
    std::lock_guard<std::mutex> guard(lock);
    // Records the activity time as the pass sees it, which shows whether it was stored before the
    // pass began.
    activity_at_turn_passes.push_back(bridge.last_activity_ms.load());
    changed.notify_all();
  };
  // The registry is empty, so the sink reaches nobody and returns 0, but the bridge must be told
  // all the same.
  auto sink = agent_chat_event_framed_sink(std::make_shared<ClientRegistry>(), state);
  agent_session::ChatRun run;
  const agent_session::ChatEvent item = ingest_provider_record_text(run, "r", R"({"method":"item/started"})");
  const agent_session::ChatEvent turn = ingest_provider_record_text(run, "r", R"({"method":"turn/completed"})");

  // Neither event ends a turn, so this batch shows that activity is recorded by its end even
  // without a turn.
  EXPECT_EQ(sink("nobody", {&item, &item}), 0u);
  EXPECT_NE(bridge.last_activity_ms.load(), 0u);

  // Cleared so that a value seen by the turn pass can only come from the next batch.
  bridge.last_activity_ms.store(0);
  EXPECT_EQ(sink("nobody", {&item, &turn}), 0u);
  std::unique_lock<std::mutex> guard(lock);
  ASSERT_TRUE(changed.wait_for(guard, 20s, [&] { return !activity_at_turn_passes.empty(); }));
  // The item precedes the turn in one batch, so its activity must be stored before the pass
  // starts, not after the whole batch.
  EXPECT_NE(activity_at_turn_passes.front(), 0u);
  // The hook takes this lock too, so holding it during the wait below would block a further turn
  // pass.
  guard.unlock();
  // The turn's pass takes the activity; nothing came after the turn.
  for (int i = 0; i < 2000 && bridge.sync_running.load(); ++i) std::this_thread::sleep_for(10ms);
  // The loop above waits at most 2000 x 10 ms, or 20 seconds, so a pass that never ends fails here
  // instead of hanging the test.
  EXPECT_FALSE(bridge.sync_running.load());
  EXPECT_EQ(bridge.last_activity_ms.load(), 0u);
  EXPECT_EQ(activity_at_turn_passes.size(), 1u);
}

}  // namespace
}  // namespace qm
