// Holding for an absent app end to end: the built daemon, test clients
// playing the app and the caller, the outbox folder on disk.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "artifact_outbox/store.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPublishQueued =
    "Queued. The Quillmoret app that owns this session isn't connected (the Mac is asleep, closed or offline), so "
    "this host keeps the publish and delivers it when that Mac reconnects. There is no artifact id until then; "
    "don't retry. Publishing the same path again replaces the queued copy.";

class OutboxDaemon : public ::testing::Test {
 protected:
  // `before_start` fills the outbox folder before the daemon first reads it.
  explicit OutboxDaemon(std::vector<std::string> env = {},
                        const std::function<void(const std::string&)>& before_start = {}) {
    if (before_start) before_start(outbox_dir());
    env.push_back("QUILLMORET_ARTIFACT_OUTBOX_DIR=" + outbox_dir());
    env.push_back("QUILLMORET_TEST_CONTROL_WAIT_MS=700");
    daemon_ = std::make_unique<TestDaemon>(env);
  }
  void SetUp() override {
    ASSERT_TRUE(daemon_->ready());
    TestClient app = daemon_->client("app-1");
    auto created = app.call("terminal/create", {{"shell", "/bin/sh"}});
    ASSERT_TRUE(created && created->contains("result"));
    terminal_id_ = (*created)["result"]["terminalId"];
    app.close();  // the app goes away; its terminal stays
    caller_ = std::make_unique<TestClient>(daemon_->client("caller"));
    // Until the daemon has seen the app go, a request could still be offered to it.
    ASSERT_TRUE(eventually([&] { return control(envelope("agent.list", Json::object()))["error"]["code"] == -32005; }));
  }
  std::string outbox_dir() const { return state_.file("outbox"); }
  Json envelope(const std::string& method, Json params) const {
    return {{"action", "coordination"}, {"method", method}, {"params", std::move(params)},
            {"terminal_id", terminal_id_}, {"worktree_path", "/srv/w"}};
  }
  Json control(const Json& params) {
    auto r = caller_->call("terminal.control", params, 30s);
    return r ? *r : Json();
  }
  std::vector<artifact_outbox::OutboxRecord> on_disk() const {
    return artifact_outbox::load_outbox_records(outbox_dir());
  }

  TempDir state_{"qmob"};
  std::unique_ptr<TestDaemon> daemon_;
  std::string terminal_id_;
  std::unique_ptr<TestClient> caller_;
};

TEST_F(OutboxDaemon, AbsentAppsPublishesAreHeldAndReplaced) {
  Json first = control(envelope("artifact.publish", {{"path", "site"}, {"id", "a1"}}));
  EXPECT_EQ(first["result"], Json({{"ok", true}, {"queued", true}, {"replaced", false}, {"message", kPublishQueued}}));
  Json again = control(envelope("artifact.publish", {{"path", "site"}, {"id", "a1"}, {"title", "v2"}}));
  EXPECT_EQ(again["result"]["replaced"], true);
  auto held = on_disk();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].client_id, "app-1");
  EXPECT_EQ(held[0].key, R"(["app-1","/srv/w","site","a1"])");
  const std::string request = slurp(artifact_outbox::outbox_request_path(outbox_dir(), held[0].id));
  EXPECT_EQ(request, dump_json(envelope("artifact.publish", {{"path", "site"}, {"id", "a1"}, {"title", "v2"}})));
  EXPECT_EQ(held[0].bytes, request.size());
  EXPECT_EQ(fs::status(outbox_dir()).permissions() & fs::perms::all, fs::perms::owner_all);

  // Messages and launches are held with their own texts; without their ids
  // they are never held.
  Json message = control(envelope("agent.message", {{"message_id", "m1"}, {"to", "bob"}, {"body", "hi"}}));
  EXPECT_TRUE(message["result"]["message"].get<std::string>().ends_with("delivers it when that Mac reconnects. Don't send it again."));
  Json launch = control(envelope("agent.create", {{"request_id", "r1"}}));
  EXPECT_NE(launch["result"]["message"].get<std::string>().find("dev agent launch-status --request-id <id>"),
            std::string::npos);
  for (const Json& unheld : {envelope("agent.message", {{"to", "bob"}}), envelope("agent.create", Json::object()),
                             envelope("agent.list", Json::object())}) {
    Json r = control(unheld);
    EXPECT_EQ(r["error"], Json({{"code", -32005}, {"message", "The Quillmoret client that owns this terminal is not connected"}}));
  }
  EXPECT_EQ(on_disk().size(), 3u);
}

TEST_F(OutboxDaemon, FiftyItemsAtMost) {
  for (int i = 0; i < 50; ++i) {
    Json r = control(envelope("artifact.publish", {{"path", "p" + std::to_string(i)}}));
    ASSERT_EQ(r["result"]["queued"], true) << i;
  }
  Json refused = control(envelope("artifact.publish", {{"path", "p-new"}}));
  EXPECT_EQ(refused["error"], Json({{"code", -32005},
                                    {"message", "The Quillmoret client that owns this terminal is not connected"},
                                    {"data", "Could not hold the publish for later: this host already holds 50 "
                                             "publishes waiting for a Mac"}}));
  Json copy = control(envelope("artifact.publish", {{"path", "p7"}}));
  EXPECT_EQ(copy["result"]["replaced"], true);
  EXPECT_EQ(on_disk().size(), 50u);
}

TEST_F(OutboxDaemon, AConnectedButSilentAppsPublishIsHeldAfterTheWait) {
  TestClient app = daemon_->client("app-1");
  const uint64_t id = caller_->send_request("terminal.control", envelope("artifact.publish", {{"path", "s"}}));
  auto note = app.wait_notification("terminal/control", 20s);
  ASSERT_TRUE(note);  // the app was asked and said nothing
  auto answer = caller_->wait_response(id, 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"]["queued"], true);

  // While that one is held, a new copy waits behind it.
  Json behind = control(envelope("artifact.publish", {{"path", "s"}}));
  EXPECT_EQ(behind["result"]["queued"], true);
  EXPECT_EQ(behind["result"]["replaced"], true);
}

TEST_F(OutboxDaemon, AfterTheAppReturnsMessagesWaitBehindTheHeldOnes) {
  ASSERT_EQ(control(envelope("agent.message", {{"message_id", "m1"}, {"to", "bob"}}))["result"]["queued"], true);
  const auto back = std::chrono::steady_clock::now();
  TestClient app = daemon_->client("app-1");  // back: nothing goes to it for 10 s
  Json second = control(envelope("agent.message", {{"message_id", "m2"}, {"to", "bob"}}));
  EXPECT_EQ(second["result"]["queued"], true);
  EXPECT_EQ(second["result"]["replaced"], false);
  if (app.wait_notification("terminal/control", 1s)) {
    // Only on a machine so slow that the hand-back delay has run out.
    EXPECT_GE(std::chrono::steady_clock::now() - back, 10s);
  }
  auto held = on_disk();
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].order, R"(["app-1","agent.message.to","bob"])");
}

class OutboxDaemonExpiry : public OutboxDaemon {
 protected:
  OutboxDaemonExpiry() : OutboxDaemon({}, hold_an_eight_day_old_item) {}

  static void hold_an_eight_day_old_item(const std::string& dir) {
    fs::create_directories(dir);
    fs::permissions(dir, fs::perms::owner_all);
    artifact_outbox::OutboxRecord old;
    old.id = "11111111-2222-4333-8444-555555555555";
    old.client_id = "gone";
    old.key = "k";
    old.queued_at = static_cast<uint64_t>(::time(nullptr)) - 8 * 86400;
    old.bytes = 2;
    std::ofstream(artifact_outbox::outbox_request_path(dir, old.id)) << "{}";
    std::ofstream(artifact_outbox::outbox_record_path(dir, old.id)) << artifact_outbox::encode_outbox_record(old);
  }
};

TEST_F(OutboxDaemonExpiry, AWeekOldItemIsDroppedAndHeldItemsSurviveARestart) {
  ASSERT_TRUE(eventually([&] { return daemon_->read_log().find("artifact outbox: dropping publish 11111111") !=
                                      std::string::npos; }, 20s))
      << daemon_->read_log();
  EXPECT_NE(daemon_->read_log().find("its Mac has not reconnected in 7 days"), std::string::npos);
  EXPECT_TRUE(on_disk().empty());

  ASSERT_EQ(control(envelope("artifact.publish", {{"path", "kept"}}))["result"]["queued"], true);
  daemon_.reset();
  daemon_ = std::make_unique<TestDaemon>(std::vector<std::string>{"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + outbox_dir()});
  ASSERT_TRUE(daemon_->ready());
  // The new daemon has no terminal of app-1, but it holds the item: its app
  // gets it when it comes (after the 10 s hand-back delay, tested slowly).
  TestClient app = daemon_->client("app-1");
  ASSERT_TRUE(eventually([&] { return daemon_->read_log().find("1 publish(es) waiting for their Mac") !=
                                      std::string::npos; }, 10s))
      << daemon_->read_log();
  EXPECT_EQ(on_disk().size(), 1u);
}

TEST_F(OutboxDaemon, AnUnsafeFolderTurnsTheOutboxOff) {
  fs::create_directories(outbox_dir());
  fs::permissions(outbox_dir(), fs::perms::owner_all | fs::perms::group_write);
  Json r = control(envelope("artifact.publish", {{"path", "x"}}));
  EXPECT_EQ(r["error"]["code"], -32005);
  EXPECT_TRUE(r["error"]["data"].get<std::string>().starts_with("Could not hold the publish for later: ")) << r;
  EXPECT_NE(r["error"]["data"].get<std::string>().find("open to other users"), std::string::npos) << r;
  EXPECT_TRUE(fs::is_empty(outbox_dir()));
}

}  // namespace
}  // namespace qm::test
