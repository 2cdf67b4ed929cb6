// Delivery after the app's return: the 10 s hand-back delay, held order,
// fresh request ids, and what an app error, a silent app and a deleted
// request file do to held items. Real daemon, real 10 s waits.
#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "artifact_outbox/store.h"
#include "base/encoding.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(OutboxDelivery, HeldItemsGoOutInOrderTenSecondsAfterTheAppReturns) {
  TempDir state("qmos");
  const std::string dir = state.file("outbox");
  TestDaemon daemon({"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + dir, "QUILLMORET_TEST_CONTROL_WAIT_MS=1500"});
  ASSERT_TRUE(daemon.ready());
  std::string terminal_id;
  {
    TestClient app = daemon.client("app-1");
    auto created = app.call("terminal/create", {{"shell", "/bin/sh"}});
    ASSERT_TRUE(created && created->contains("result"));
    terminal_id = (*created)["result"]["terminalId"];
  }
  TestClient caller = daemon.client("caller");
  auto hold = [&](const std::string& method, Json params) {
    Json env = {{"action", "coordination"}, {"method", method}, {"params", std::move(params)},
                {"terminal_id", terminal_id}, {"request_id", "from-the-caller"}};
    auto r = caller.call("terminal.control", env, 30s);
    EXPECT_TRUE(r && (*r)["result"]["queued"] == true) << (r ? r->dump() : "");
  };
  hold("agent.message", {{"message_id", "m1"}, {"to", "bob"}});
  hold("artifact.publish", {{"path", "one"}});
  hold("artifact.publish", {{"path", "gone"}});
  hold("agent.message", {{"message_id", "m2"}, {"to", "bob"}});
  // The items in the order they were held (records of one second load in
  // listing order, so they are told apart by their requests).
  std::vector<artifact_outbox::OutboxRecord> held(4);
  const std::vector<std::string> names = {"m1", "one", "gone", "m2"};
  auto loaded = artifact_outbox::load_outbox_records(dir);
  ASSERT_EQ(loaded.size(), 4u);
  for (const auto& record : loaded) {
    Json request = Json::parse(slurp(artifact_outbox::outbox_request_path(dir, record.id)));
    const Json& p = request["params"];
    const std::string name = p.contains("message_id") ? p["message_id"] : p["path"];
    held[std::find(names.begin(), names.end(), name) - names.begin()] = record;
  }
  fs::remove(artifact_outbox::outbox_request_path(dir, held[2].id));

  TestClient app = daemon.client("app-1");
  const auto back = std::chrono::steady_clock::now();
  auto first = app.wait_notification("terminal/control", 30s);
  ASSERT_TRUE(first);
  EXPECT_GE(std::chrono::steady_clock::now() - back, 9500ms);  // the hand-back delay, not a speed check
  EXPECT_EQ((*first)["params"]["params"]["message_id"], "m1");
  const std::string first_id = (*first)["params"]["request_id"];
  EXPECT_TRUE(is_valid_uuid(first_id));
  EXPECT_NE(first_id, "from-the-caller");
  // The app declines the first: it is dropped, and the next follows.
  app.call("terminal/controlResult",
           {{"request_id", first_id}, {"ok", false}, {"error", {{"code", 1}, {"message", "No such agent"}}}});
  auto second = app.wait_notification("terminal/control", 20s);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["params"]["params"]["path"], "one");
  app.call("terminal/controlResult", {{"request_id", (*second)["params"]["request_id"]}, {"ok", true}});
  // The deleted one is skipped; the last is met with silence and stays held.
  auto third = app.wait_notification("terminal/control", 20s);
  ASSERT_TRUE(third);
  EXPECT_EQ((*third)["params"]["params"]["message_id"], "m2");
  ASSERT_TRUE(eventually([&] {
    const std::string log = daemon.read_log();
    return log.find("app-1 declined publish " + held[0].id + ": No such agent") != std::string::npos &&
           log.find("delivered publish " + held[1].id + " to app-1") != std::string::npos &&
           artifact_outbox::load_outbox_records(dir).size() == 1;
  }, 10s)) << daemon.read_log();
  // The publish whose request file was deleted was dropped on its turn; the
  // silent app's message stays.
  EXPECT_NE(daemon.read_log().find("dropping unreadable publish " + held[2].id), std::string::npos)
      << daemon.read_log();
  auto left = artifact_outbox::load_outbox_records(dir);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, held[3].id);
}

}  // namespace
}  // namespace qm::test
