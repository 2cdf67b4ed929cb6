// The sync worker in process: a recording forwarder stands in for the Macs
// and an injected clock for the monotonic one, so the idle limit and the
// folding of turn kicks are exact.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agent_session/agent_registry.h"
#include "cloud_bridge/enrolment.h"
#include "cloud_bridge/gateway.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/snapshot/manifest.h"
#include "cloud_bridge/snapshot_support.h"
#include "cloud_bridge/snapshot_transfer.h"
#include "cloud_bridge/sync_worker.h"
#include "terminal/terminal_registry.h"

namespace qm::cloud_bridge {
namespace {

using test_support::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";

// One call to the forwarder, copied so that it can be checked after the pass has ended.
struct Offer {
  std::string client_id;
  std::string method;
  Json params;
};

class SyncWorker : public test_support::SnapshotFixture {
 protected:
  SyncWorker() { start_state(); }

  // Kept apart from the constructor so that a test can call it again to act out a daemon restart:
  // the new state loads the saved records from the same folder but gets its own epoch.
  void start_state() {
    state = new_cloud_bridge_state(dir.path() + "/bridge");
    // Creation time and clock share kStart, so the milliseconds since creation are exactly
    // clock_ms.
    state->created = kStart;
    state->monotonic_now = [this] { return kStart + std::chrono::milliseconds(clock_ms.load()); };
    // Answers each offer with success at once and records it, while checking that it is meant for
    // this workspace and carries the ten-second limit.
    state->forward_to_mac = [this](const std::string& workspace_id, const Mirror& mirror, const std::string& method,
                                   const Json& params, uint64_t seconds) {
      EXPECT_EQ(workspace_id, kWorkspace);
      EXPECT_EQ(seconds, 10u);
      // Passes may run on several threads at once, and the vector needs the lock for that.
      std::lock_guard<std::mutex> guard(offers_lock);
      offers.push_back({mirror.client_id, method, params});
      return RpcResult::success(Json::object());
    };
  }
  void add_mirror(const std::string& client_id, bool automatic) {
    fs::create_directories(root);
    MirrorRegistration registration{kWorkspace, fs::canonical(root), client_id, "dev-" + client_id,
                                    std::string(32, 't'), automatic, false};
    ASSERT_EQ(register_mirror(*state, registration), std::nullopt);
  }
  // Changes the mirror and saves while still holding records_lock, so no other thread can alter
  // the records between the change and the save. Being saved, the change also survives a later
  // start_state().
  void set_mirror(const std::string& client_id, const std::function<void(Mirror&)>& change) {
    std::lock_guard<std::mutex> guard(state->records_lock);
    change(state->records.workspaces.at(kWorkspace).mirrors.at(client_id));
    ASSERT_EQ(save_registry(*state), std::nullopt);
  }
  Mirror mirror(const std::string& client_id) {
    std::lock_guard<std::mutex> guard(state->records_lock);
    return state->records.workspaces.at(kWorkspace).mirrors.at(client_id);
  }
  // Returns the generation alone, or an empty string after reporting a failed capture.
  std::string capture() {
    auto snapshot = capture_and_record_snapshot(*state, find_local_bridge(*state, kWorkspace).value());
    EXPECT_TRUE(snapshot.ok()) << snapshot.error();
    return snapshot.ok() ? snapshot.value().generation : "";
  }
  // The offers since the last call, as "client reason generation".
  std::vector<std::string> take_offers() {
    std::lock_guard<std::mutex> guard(offers_lock);
    std::vector<std::string> out;
    for (const Offer& offer : offers) {
      EXPECT_EQ(offer.method, "sync.apply");
      out.push_back(offer.client_id + " " + offer.params.value("reason", "?") + " " +
                    offer.params.value("generation", "?"));
    }
    // Emptied under the same lock, so each check sees only the offers made since the one before.
    offers.clear();
    return out;
  }

  // Fixed once per fixture: a restart through start_state() carries on with the same time base and
  // the same clock_ms.
  const std::chrono::steady_clock::time_point kStart = std::chrono::steady_clock::now();
  // Atomic because the concurrent test advances it while other threads read the clock.
  std::atomic<uint64_t> clock_ms{0};
  std::shared_ptr<CloudBridgeState> state;
  std::mutex offers_lock;
  std::vector<Offer> offers;
};

TEST(SyncTurnBoundary, EndsOfTurnsAreRecognised) {
  const Json turn = {{"method", "turn/completed"}};
  const Json result = {{"type", "result"}};
  // Both fields are present but neither holds an end-of-turn value, so having a method or a type
  // is not enough.
  const Json other = {{"method", "item/started"}, {"type", "assistant"}};
  // A JSON string has no keys to look up; with the kind "diagnostic" it has to give false without
  // throwing.
  const Json not_object = "result";
  const struct {
    std::string kind;
    const Json* record;
    bool expected;
  } cases[] = {
      {"completed", nullptr, true}, {"providerRecord", &turn, true},  {"providerRecord", &result, true},
      {"providerRecord", &other, false}, {"providerRecord", nullptr, false}, {"diagnostic", &not_object, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_turn_boundary_event(c.kind, c.record), c.expected) << c.kind << " " << (c.record ? c.record->dump() : "");
  }
}

TEST_F(SyncWorker, TheIdleWatcherPassesOnceAfterThreeHundredSecondsOfQuiet) {
  std::weak_ptr<CloudBridgeState> weak = state;
  EXPECT_EQ(idle_sync_reason(*state), SyncReason::kNone);  // no activity yet
  note_bridge_activity(weak);
  // The clock stands at 0, but 0 in this field means that no activity is pending, so the stamp is
  // raised to 1.
  EXPECT_EQ(state->last_activity_ms.load(), 1u);  // at the state's creation: still "pending"
  clock_ms = 5000;
  note_bridge_activity(weak);
  EXPECT_EQ(state->last_activity_ms.load(), 5000u);

  // One millisecond short of the limit. The answer is none and the stamp stays, so the wait goes
  // on from 5000.
  clock_ms = 5000 + 299999;
  EXPECT_EQ(idle_sync_reason(*state), SyncReason::kNone);
  EXPECT_EQ(state->last_activity_ms.load(), 5000u);
  // Exactly 300000 ms after the activity the limit is reached. Asking also clears the stamp, which
  // is why a second question much later gives none.
  clock_ms = 5000 + 300000;
  EXPECT_EQ(idle_sync_reason(*state), SyncReason::kIdle);
  EXPECT_EQ(state->last_activity_ms.load(), 0u);
  clock_ms = 5000 + 900000;
  EXPECT_EQ(idle_sync_reason(*state), SyncReason::kNone);

  // A turn consumes the activity: no idle pass follows it.
  note_bridge_activity(weak);
  run_sync_pass(*state, SyncReason::kTurn);
  EXPECT_EQ(state->last_activity_ms.load(), 0u);
  // Precisely 300000 ms after the activity noted at 905000. This would be an idle pass had the
  // turn not cleared the stamp.
  clock_ms = 5000 + 900000 + 300000;
  EXPECT_EQ(idle_sync_reason(*state), SyncReason::kNone);

  // A gone state is no activity and no failure.
  std::weak_ptr<CloudBridgeState> gone;
  note_bridge_activity(gone);
  run_turn_sync_thread(gone);
}

TEST_F(SyncWorker, KicksDuringARunningPassFoldIntoOneMorePass) {
  // Two and ten kicks must give the same result: the mark is a flag, not a count.
  for (int kicks : {2, 10}) {
    std::mutex lock;
    std::condition_variable changed;
    int passes = 0;
    bool released = false;
    // Runs inside each pass. The first pass blocks here until released; the second finds released
    // already true and goes straight through.
    state->sync_pass_hook = [&](int reason) {
      EXPECT_EQ(reason, static_cast<int>(SyncReason::kTurn));
      std::unique_lock<std::mutex> guard(lock);
      ++passes;
      changed.notify_all();
      changed.wait(guard, [&] { return released; });
    };
    std::thread runner(run_turn_sync_thread, std::weak_ptr<CloudBridgeState>(state));
    {
      std::unique_lock<std::mutex> guard(lock);
      // Waits until the runner is inside its pass. Without this, a kick from this thread could
      // become the runner itself and block in the hook, with nobody left to release it.
      changed.wait(guard, [&] { return passes == 1; });
    }
    // The runner is inside its first pass: each kick only leaves a mark.
    for (int i = 0; i < kicks; ++i) run_turn_sync_thread(state);
    {
      std::lock_guard<std::mutex> guard(lock);
      released = true;
      changed.notify_all();
    }
    // After the join no other thread touches passes, so it can be read without the lock. Two
    // passes are expected: the one that was blocked and one more for all the kicks together.
    runner.join();
    EXPECT_EQ(passes, 2) << kicks << " kicks";
    EXPECT_FALSE(state->sync_running.load());
    EXPECT_FALSE(state->sync_pending.load());
    // The hook refers to locals of this loop turn, so it has to go before they do.
    state->sync_pass_hook = nullptr;
  }
}

TEST_F(SyncWorker, PassesOfferAutomaticSnapshotsAndPendingRequests) {
  write_file(at("a.txt"), "one");
  add_mirror("auto", true);
  add_mirror("manual", false);
  add_mirror("asked", false);
  const std::string asked = capture();
  // The request names the first generation, and this mirror is not automatic, so later captures
  // should not move it.
  set_mirror("asked", [&](Mirror& m) { m.requested = asked; });

  // A pass with reason none captures nothing: only the request goes out.
  run_sync_pass(*state, SyncReason::kNone);
  EXPECT_EQ(take_offers(), std::vector<std::string>{"asked request " + asked});

  write_file(at("a.txt"), "two");
  run_sync_pass(*state, SyncReason::kTurn);
  const std::string latest = find_local_bridge(*state, kWorkspace).value().latest.value_or("");
  EXPECT_NE(latest, asked);
  std::vector<std::string> sent = take_offers();
  // The order in which mirrors receive their offers is not part of the rule, so it is evened out
  // before comparing.
  std::sort(sent.begin(), sent.end());
  // The turn's new snapshot goes to the automatic mirror only; "asked" still gets the generation
  // it requested, and "manual" gets nothing.
  EXPECT_EQ(sent, (std::vector<std::string>{"asked request " + asked, "auto turn " + latest}));

  // Acknowledged exactly: not sent again; the request stays until its
  // acknowledgement clears it, whatever `acknowledged` holds.
  set_mirror("auto", [&](Mirror& m) { m.acknowledged = latest; });
  set_mirror("asked", [&](Mirror& m) { m.acknowledged = asked; });
  // The tree is unchanged, so the pass arrives at the generation "auto" has acknowledged and sends
  // it nothing. The request of "asked" was not cleared, because set_mirror wrote the field without
  // going through a receipt.
  run_sync_pass(*state, SyncReason::kIdle);
  EXPECT_EQ(take_offers(), std::vector<std::string>{"asked request " + asked});

  // An automatic mirror's pending request gives way to the new snapshot.
  write_file(at("a.txt"), "three");
  set_mirror("auto", [&](Mirror& m) { m.requested = asked; });
  set_mirror("asked", [&](Mirror& m) { m.requested.reset(); });
  run_sync_pass(*state, SyncReason::kTurn);
  const std::string third = find_local_bridge(*state, kWorkspace).value().latest.value_or("");
  // One offer rather than two: the reason stays "request" while the generation is the new one, and
  // the stored request is moved along with it.
  EXPECT_EQ(take_offers(), std::vector<std::string>{"auto request " + third});
  EXPECT_EQ(mirror("auto").requested, third);
  EXPECT_FALSE(mirror("manual").requested);
}

TEST_F(SyncWorker, ARequestOfAnEarlierDaemonRunIsCapturedAgain) {
  write_file(at("a.txt"), "one");
  add_mirror("asked", false);
  const std::string old = capture();
  set_mirror("asked", [&](Mirror& m) { m.requested = old; });

  // The daemon restarts (a new epoch) and the tree has moved on.
  const std::string old_epoch = state->epoch;
  // The request was saved by set_mirror, so the new state loads it, but the manifest it names
  // carries the old epoch.
  start_state();
  ASSERT_NE(state->epoch, old_epoch);
  write_file(at("a.txt"), "two");
  // Reason none normally captures nothing. Here the outdated request itself brings about a
  // capture, and the request is moved to the new generation.
  run_sync_pass(*state, SyncReason::kNone);
  const std::string fresh = mirror("asked").requested.value_or("");
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, old);
  EXPECT_EQ(take_offers(), std::vector<std::string>{"asked request " + fresh});
  auto manifest = validate_saved_manifest(workspace_folder(state->bridge_dir, kWorkspace), fresh);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  // The replacement carries the running epoch, which a receipt must match to be accepted.
  EXPECT_EQ(manifest.value().epoch, state->epoch);
}

// Run under ThreadSanitizer too: turn kicks, idle passes, bridge calls and
// receipts at once leave a registry that still loads whole.
TEST_F(SyncWorker, PassesCallsAndReceiptsRunTogether) {
  write_file(at("a.txt"), "one");
  add_mirror("auto", true);
  add_mirror("asked", false);
  auto terminals = terminal::new_terminal_registry();
  auto agents = agent_session::new_agent_registry();
  // The run gives the calls below their client, "asked", and their folder, the workspace root.
  auto run = std::make_shared<agent_session::ChatRun>();
  run->owner_client_id = "asked";
  run->cwd = root;
  agents->runs["run-1"] = run;
  const Json outer = {{"action", "coordination"}, {"chat_run_id", "run-1"}};
  auto call = [&](const std::string& method, const Json& params) {
    // Works on a copy, so the shared outer object stays unchanged from call to call.
    Json o = outer;
    o["method"] = method;
    o["params"] = params;
    return handle_cloud_bridge_call(o, *state, *terminals, *agents);
  };

  std::vector<std::thread> threads;
  std::weak_ptr<CloudBridgeState> weak = state;
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      note_bridge_activity(weak);
      run_turn_sync_thread(weak);
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      // Advances by the full idle limit, so activity noted before this step is old enough for an
      // idle pass. If a turn has consumed it meanwhile, the reason is none and the pass handles
      // pending requests only.
      clock_ms += 300000;
      run_sync_pass(*state, idle_sync_reason(*state));
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(call("cloud.sync.request", {{"enqueue", true}}).ok());
      EXPECT_TRUE(call("cloud.sync.status", nullptr).ok());
      EXPECT_TRUE(call("bridge.status", nullptr).ok());
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 20; ++i) {
      const Workspace current = find_local_bridge(*state, kWorkspace).value();
      // Until some pass has captured, there is no generation to acknowledge.
      if (!current.latest) continue;
      auto manifest = validate_saved_manifest(workspace_folder(state->bridge_dir, kWorkspace), *current.latest);
      if (!manifest.ok()) continue;
      // The answer is not checked: another thread may record a newer capture between the lookup
      // and the receipt, so a refusal is a legitimate outcome here.
      acknowledge_snapshot(*state, current, "asked",
                           {{"generation", *current.latest},
                            {"epoch", state->epoch},
                            {"revision", manifest.value().revision}});
    }
  });
  // The threads borrow this function's locals by reference, so all are joined before anything is
  // checked or leaves scope.
  for (auto& t : threads) t.join();
  // Any detached kick has finished once nothing runs.
  ASSERT_TRUE(qm::test::eventually([&] { return !state->sync_running.load(); }));

  // Loads the registry from disk with a new state. Finding both mirrors and a latest generation
  // shows that the overlapping saves left a complete file.
  auto reloaded = new_cloud_bridge_state(state->bridge_dir);
  auto workspace = find_local_bridge(*reloaded, kWorkspace);
  ASSERT_TRUE(workspace.ok()) << workspace.error();
  EXPECT_EQ(workspace.value().mirrors.size(), 2u);
  EXPECT_TRUE(workspace.value().latest);
}

}  // namespace
}  // namespace qm::cloud_bridge
