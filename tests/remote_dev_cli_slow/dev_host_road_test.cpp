// The system script on a development host: `dev` typed in a real terminal of
// the daemon goes through `dev-rpc-stdio` and the daemon to a test client
// playing the app, and prints the app's answers.
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Each test gets its own daemon, one client and one bash terminal, so a command typed into that
// terminal meets only the answers given for it. SetUp builds the chain, type_dev sends a line
// through it and plays the app until the command ends, and the tests compare the printed text with
// the requests that came by.
class DevHostRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready());
    // The typed line calls the binary by this link's path, so the program is started under the
    // name dev. A failed link ends SetUp, since no later command could run.
    ASSERT_EQ(::symlink(binary_path().c_str(), dev_path().c_str()), 0);
    app_ = std::make_unique<TestClient>(daemon_.client("app-1"));
    auto created = app_->call("terminal/create", {{"shell", "/bin/bash"}});
    ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "");
    terminal_id_ = (*created)["result"]["terminalId"];
  }
  std::string dev_path() const { return links_.file("dev"); }

  // Types `dev words` into the terminal; answers each coordination request
  // with `answers[method]` and gives what the terminal printed up to the
  // status line, and the requests the app saw.
  std::string type_dev(const std::string& words, const std::map<std::string, Json>& answers,
                       std::vector<Json>* seen_requests) {
    // The first call gives "status1=" and the second "status2=", so the end of an earlier command
    // cannot be taken for the end of this one.
    const std::string marker = "status" + std::to_string(++runs_) + "=";
    // The marker is split in the typed line, so only the output holds it whole.
    const std::string line = dev_path() + " " + words + "; echo \"stat\"\"" + marker.substr(4) + "$?\"\n";
    auto wrote = app_->call("terminal/write", {{"terminalId", terminal_id_}, {"data", encode_base64(line)}});
    EXPECT_TRUE(wrote && wrote->contains("result"));
    std::string printed;
    const bool ended = eventually(
        [&] {
          // The result is ignored: the call gives each round its short wait before both queues are
          // drained.
          app_->wait_notification("test/none", 50ms);
          for (const auto& n : app_->take_notifications("terminal/control")) {
            const Json& p = n["params"];
            seen_requests->push_back(p);
            const std::string method = p.value("method", "");
            // A method without a scripted answer gets an empty success, so the command goes on.
            // The caller notices the extra request in seen_requests.
            Json reply = answers.count(method) ? answers.at(method) : Json{{"ok", true}, {"result", Json::object()}};
            // The reply carries the id of the request it answers; the scripted answers cannot hold
            // it, as it is known only now.
            reply["request_id"] = p["request_id"];
            app_->call("terminal/controlResult", reply);
          }
          for (const auto& n : app_->take_notifications("terminal/output")) {
            printed += *decode_base64(n["params"]["data"].get<std::string>());
          }
          // The newline after the marker must have come too. With "status3=7" in one chunk and
          // "5\n" in the next, stopping at the marker would cut the exit status short.
          const auto at = printed.rfind(marker);
          return at != std::string::npos && printed.find("\n", at) != std::string::npos;
        },
        90s);
    EXPECT_TRUE(ended) << printed;
    // Only what follows the echoed command line.
    const auto echoed = printed.find(marker.substr(4) + "$?\"");
    std::string out = echoed == std::string::npos ? printed : printed.substr(printed.find('\n', echoed) + 1);
    std::string cleaned;
    for (char c : out) {
      // A terminal ends its lines with \r\n, while the expected texts use \n alone.
      if (c != '\r') cleaned += c;
    }
    return cleaned;
  }

  TestDaemon daemon_;
  TempDir links_{"qmrl"};
  // Raised before each command. Every test has a fresh fixture, so its statuses count from 1 in
  // the order of its type_dev calls.
  int runs_ = 0;
  std::unique_ptr<TestClient> app_;
  std::string terminal_id_;
};

TEST_F(DevHostRoad, AgentCommandsReachTheAppThroughTheDaemon) {
  const Json capable = {{"ok", true}, {"result", {{"revision", 3}}}};
  std::vector<Json> seen;
  std::string out =
      type_dev("ping", {{"instance.info", {{"ok", true}, {"result", {{"name", "Mac app"}}}}}}, &seen);
  EXPECT_NE(out.find("status1=0"), std::string::npos) << out;
  EXPECT_NE(out.find("{\n  \"name\": \"Mac app\"\n}\n"), std::string::npos) << out;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "instance.info");

  seen.clear();
  out = type_dev("agents",
                 {{"agent.session.control", capable},
                  {"agent.list",
                   {{"ok", true},
                    {"result", {{"agents", {{{"session_id", "s-1"}, {"status", "running"}, {"display_name", "Fixer"}}}}}}}}},
                 &seen);
  // Columns are as wide as their widest cell, with two spaces between. "running" is one longer
  // than "status", hence three spaces after that heading; fields missing from the answer stay
  // blank at the heading's width.
  EXPECT_NE(out.find("session_id  location  surface  interface  status   display_name  worktree_path\n"
                     "s-1                                       running  Fixer                      \n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("status2=0"), std::string::npos) << out;
  // The command asks for the app's capabilities first and for the list second, so the order of the
  // two requests is checked as well.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["action"], "coordination");
  EXPECT_EQ(seen[0]["method"], "agent.session.control");
  EXPECT_EQ(seen[0]["params"], (Json{{"action", "capabilities"}}));
  EXPECT_EQ(seen[1]["method"], "agent.list");
  EXPECT_EQ(seen[1]["terminal_id"], terminal_id_);

  seen.clear();
  // The single quotes keep bash from running $(now). The prompt must then reach the app unchanged,
  // with its double quotes intact, through the script and the JSON.
  out = type_dev("agent create --prompt 'fix \"it\" $(now)' --name fix",
                 {{"agent.session.control", capable},
                  {"agent.create", {{"ok", true}, {"result", {{"session_id", "s-9"}, {"status", "launched"}}}}}},
                 &seen);
  EXPECT_NE(out.find("\"session_id\": \"s-9\""), std::string::npos) << out;
  EXPECT_NE(out.find("status3=0"), std::string::npos) << out;
  ASSERT_EQ(seen.size(), 2u);
  const Json& create = seen[1]["params"];
  EXPECT_EQ(create["prompt"], "fix \"it\" $(now)");
  EXPECT_EQ(create["name"], "fix");
  // Neither the surface nor the request_id was typed; the command fills in both.
  EXPECT_EQ(create["surface"], "editor");
  EXPECT_TRUE(is_valid_uuid(create["request_id"].get<std::string>()));

  seen.clear();
  out = type_dev("agent send --to mac/fixer hello there",
                 {{"agent.message", {{"ok", true}, {"result", {{"delivered", true}}}}}}, &seen);
  EXPECT_NE(out.find("\"delivered\": true"), std::string::npos) << out;
  EXPECT_NE(out.find("status4=0"), std::string::npos) << out;
  // Unlike the commands before it, send goes straight to its method, without a capabilities
  // request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["params"]["text"], "hello there");
  EXPECT_EQ(seen[0]["params"]["to"], "mac/fixer");

  // An error answer of the app: its message and status 1.
  seen.clear();
  out = type_dev("agent send --to nobody hi",
                 {{"agent.message", {{"ok", false}, {"error", {{"code", 404}, {"message", "No agent named nobody"}}}}}},
                 &seen);
  EXPECT_NE(out.find("No agent named nobody"), std::string::npos) << out;
  EXPECT_NE(out.find("status5=1"), std::string::npos) << out;
}


TEST_F(DevHostRoad, RemoteSessionsMailAndSyncGoThroughTheDaemon) {
  std::vector<Json> seen;
  std::string out = type_dev(
      "remote sessions --orphans",
      {{"remote.session.list", {{"ok", true}, {"result", {{"remote_sessions", {{{"id", "rs-1"}, {"pid", 42}}}}}}}}},
      &seen);
  // The id column is four wide because of "rs-1", and 42 is padded to the three letters of "pid",
  // which leaves a space before the newline.
  EXPECT_NE(out.find("id    pid\nrs-1  42 \n"), std::string::npos) << out;
  EXPECT_NE(out.find("status1=0"), std::string::npos) << out;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["action"], "coordination");
  EXPECT_EQ(seen[0]["params"]["orphans"], true);

  seen.clear();
  out = type_dev("mail inbox --all",
                 {{"mail.inbox", {{"ok", true}, {"result", {{"mail", {{{"id", "m-1"}, {"subject", "Done"}}}}}}}}}, &seen);
  EXPECT_NE(out.find("id   subject\nm-1  Done   \n"), std::string::npos) << out;
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "mail.inbox");
  // The --all flag travels as unread set to false.
  EXPECT_EQ(seen[0]["params"]["unread"], false);

  // sync goes to cloud.bridge.call, which this daemon does not serve yet (or
  // refuses without a cloud workspace): the daemon's error and 75.
  seen.clear();
  out = type_dev("sync", {}, &seen);
  EXPECT_NE(out.find("error: "), std::string::npos) << out;
  EXPECT_NE(out.find("status3=75"), std::string::npos) << out;
  // The app saw no request, so the error came from the daemon's side and not from an answer given
  // here.
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace qm::test
