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

// An item in the outbox folder as an earlier daemon left it; without
// `request`, its request file is a sparse file of the recorded size.
void leave_held_item(const std::string& dir, const artifact_outbox::OutboxRecord& record,
                     const std::optional<std::string>& request = std::nullopt) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  const std::string request_path = artifact_outbox::outbox_request_path(dir, record.id);
  std::ofstream(request_path) << request.value_or("");
  if (!request) fs::resize_file(request_path, record.bytes);
  std::ofstream(artifact_outbox::outbox_record_path(dir, record.id)) << artifact_outbox::encode_outbox_record(record);
}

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

// One held item of an earlier run fills all of the 512 MiB but 4096 bytes.
class OutboxDaemonNearlyFull : public OutboxDaemon {
 protected:
  static constexpr uint64_t kRoom = 4096;
  OutboxDaemonNearlyFull() : OutboxDaemon({}, hold_a_huge_item) {}

  static void hold_a_huge_item(const std::string& dir) {
    artifact_outbox::OutboxRecord huge;
    huge.id = "22222222-3333-4444-8555-666666666666";
    huge.client_id = "app-1";
    huge.key = R"(["app-1","/srv/w","huge",""])";
    huge.order = huge.key;
    huge.queued_at = static_cast<uint64_t>(::time(nullptr));
    huge.bytes = artifact_outbox::kMaxHeldBytes - kRoom;
    // A sparse request: the daemon counts what the record says and reads a
    // request only to deliver it, which no test app asks for here.
    leave_held_item(dir, huge);
  }
  // A publish of `path` whose request file is exactly `size` bytes.
  Json publish_of_size(const std::string& path, uint64_t size, char fill = 'x') const {
    Json env = envelope("artifact.publish", {{"path", path}, {"pad", ""}});
    const size_t bare = dump_json(env).size();
    env["params"]["pad"] = std::string(size - bare, fill);
    EXPECT_EQ(dump_json(env).size(), size);
    return env;
  }
};

TEST_F(OutboxDaemonNearlyFull, HeldRequestsStayWithin512MiBNotCountingTheOnesTheyReplace) {
  auto refusal = [](int others) {
    return "Could not hold the publish for later: this host already holds " + std::to_string(others) +
           " publishes waiting for a Mac";
  };
  struct Step {
    const char* what;
    Json envelope;
    std::optional<bool> replaced;  // none: refused
    int others = 0;                 // the count the refusal names
  };
  const Step steps[] = {
      {"exactly the room left", publish_of_size("fits", kRoom), false},
      {"a copy one byte larger", publish_of_size("fits", kRoom + 1), std::nullopt, 1},
      {"a copy of the same size", publish_of_size("fits", kRoom, 'y'), true},
      {"anything more", publish_of_size("more", 200), std::nullopt, 2},
      {"a small copy of the huge one", publish_of_size("huge", 200), true},
      {"then room again", publish_of_size("more", 200), false},
  };
  for (const Step& step : steps) {
    Json r = control(step.envelope);
    if (step.replaced) {
      EXPECT_EQ(r["result"]["queued"], true) << step.what << ": " << r;
      EXPECT_EQ(r["result"]["replaced"], *step.replaced) << step.what;
    } else {
      EXPECT_EQ(r["error"]["code"], -32005) << step.what << ": " << r;
      EXPECT_EQ(r["error"]["data"], refusal(step.others)) << step.what;
    }
  }
  uint64_t total = 0;
  for (const auto& record : on_disk()) total += record.bytes;
  EXPECT_EQ(total, kRoom + 200 + 200);
  EXPECT_FALSE(fs::exists(artifact_outbox::outbox_request_path(outbox_dir(), "22222222-3333-4444-8555-666666666666")));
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
    artifact_outbox::OutboxRecord old;
    old.id = "11111111-2222-4333-8444-555555555555";
    old.client_id = "gone";
    old.key = "k";
    old.queued_at = static_cast<uint64_t>(::time(nullptr)) - 8 * 86400;
    old.bytes = 2;
    leave_held_item(dir, old, "{}");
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
