// The real Codex app server typed into a daemon terminal, offline in a
// private network namespace: discovery binds the rollout it holds open and
// the binding's lifecycle shows its running turn, then the idle agent once
// the turn is interrupted.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session/offline_agents.h"
#include "base/encoding.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

constexpr const char* kLaunch = "6f1c2d3e-4a5b-4c6d-8e7f-901a2b3c4d5e";

std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  return ::realpath(path.c_str(), buffer) ? std::string(buffer) : path;
}

class TerminalAgentSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent_programs_installed()) GTEST_SKIP() << "scripts/install-deps has not installed the agent programs";
  }
};

// The whole screen text of a terminal so far.
std::string screen(TestClient& client, const std::string& terminal) {
  auto r = client.call("terminal/getBuffer", {{"terminalId", terminal}});
  if (!r || !r->contains("result")) return {};
  return decode_base64((*r)["result"]["data"].get<std::string>()).value_or("");
}

// The first capture of `pattern` on the screen, waiting up to 90 s.
std::string wait_screen(TestClient& client, const std::string& terminal, const std::string& pattern) {
  std::smatch match;
  const std::regex re(pattern);
  std::string found;
  eventually(
      [&] {
        const std::string text = screen(client, terminal);
        if (!std::regex_search(text, match, re)) return false;
        found = match[1];
        return true;
      },
      std::chrono::seconds(90));
  return found;
}

TEST_F(TerminalAgentSession, CodexAppServerInATerminalIsBoundAndFollowed) {
  TestDaemon daemon({}, private_network_prefix());
  ASSERT_TRUE(daemon.ready());
  TestClient client = daemon.client("app");
  const std::string home = canonical(daemon.home());
  const std::string codex_home = home + "/codex-home";
  const std::string work = home + "/work";
  ::mkdir(codex_home.c_str(), 0700);
  ::mkdir(work.c_str(), 0700);
  auto created = client.call(
      "terminal/create",
      {{"cwd", work},
       {"env", {{"CODEX_HOME", codex_home}, {"PATH", agent_programs_path() + ":/usr/bin:/bin"}, {"PS1", "$ "}}}});
  ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "no answer");
  const std::string terminal = (*created)["result"]["terminalId"];
  auto type = [&](const std::string& text) {
    auto r = client.call("terminal/write", {{"terminalId", terminal}, {"data", encode_base64(text + "\n")}});
    ASSERT_TRUE(r && r->contains("result")) << (r ? r->dump() : "no answer");
  };
  // No echo: the screen then holds only what the app server writes.
  type("stty -echo; exec " + codex_npm_bin() + " app-server");
  type(R"({"id":"1","method":"initialize","params":{"clientInfo":{"name":"tests","version":"1"}}})");
  ASSERT_FALSE(wait_screen(client, terminal, R"re("id":"1","result":\{"(userAgent)")re").empty());
  type(R"({"method":"initialized"})");
  type(Json{{"id", "2"}, {"method", "thread/start"}, {"params", {{"cwd", work}}}}.dump());
  const std::string thread = wait_screen(client, terminal, R"re("id":"2","result":\{"thread":\{"id":"([^"]+)")re");
  ASSERT_FALSE(thread.empty()) << screen(client, terminal);
  type(Json{{"id", "3"}, {"method", "turn/start"},
            {"params", {{"threadId", thread}, {"input", {{{"type", "text"}, {"text", "hello"}}}}}}}
           .dump());
  const std::string turn = wait_screen(client, terminal, R"re("id":"3","result":\{"turn":\{"id":"([^"]+)")re");
  ASSERT_FALSE(turn.empty()) << screen(client, terminal);

  // The rollout appears once the turn runs; until then discovery is pending.
  const Json discover = {{"terminalId", terminal}, {"launchId", kLaunch}, {"provider", "codex"}, {"cwd", work}};
  Json outcome;
  ASSERT_TRUE(eventually(
      [&] {
        auto r = client.call("agentSession/discover", discover);
        outcome = r ? *r : Json();
        return outcome.contains("result") && outcome["result"]["status"] == "bound";
      },
      std::chrono::seconds(90)))
      << outcome.dump();
  const Json& snapshot = outcome["result"]["snapshot"];
  std::string lowered = thread;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(snapshot["providerSessionId"], lowered);
  EXPECT_EQ(snapshot["historyRootPath"], codex_home + "/sessions");
  EXPECT_EQ(snapshot["provider"], "codex");

  auto lifecycle = [&] {
    auto r = client.call("agentSession/snapshot", {{"terminalId", terminal}});
    return r && r->contains("result") ? (*r)["result"]["lifecycle"].get<std::string>() : std::string("none");
  };
  std::string seen;
  EXPECT_TRUE(eventually([&] { return (seen = lifecycle()) == "running"; }, std::chrono::seconds(60))) << seen;

  // An interrupted turn: the app server records its abort and the agent is
  // idle. The app server answers turn/start and writes the rollout's
  // task_started before the turn can be interrupted ("no active turn to
  // interrupt" until then), so the interrupt waits for turn/started and is
  // sent again while the app server still refuses it.
  ASSERT_FALSE(wait_screen(client, terminal, R"re(("method":"turn/started"))re").empty()) << screen(client, terminal);
  // Its answer: `{"id":N,"result":...}`, or `{"error":...,"id":N}`.
  auto answer_to = [&](const std::string& id) {
    std::string answer;
    eventually(
        [&] {
          const std::string text = screen(client, terminal);
          if (text.find("\"id\":\"" + id + "\",\"result\"") != std::string::npos) answer = "result";
          if (text.find("},\"id\":\"" + id + "\"}") != std::string::npos) answer = "error";
          return !answer.empty();
        },
        std::chrono::seconds(90));
    return answer;
  };
  std::string answer;
  for (int id = 4; id < 40 && answer != "result"; ++id) {
    if (id > 4) std::this_thread::sleep_for(std::chrono::milliseconds(500));
    type(Json{{"id", std::to_string(id)}, {"method", "turn/interrupt"},
              {"params", {{"threadId", thread}, {"turnId", turn}}}}
             .dump());
    answer = answer_to(std::to_string(id));
  }
  ASSERT_EQ(answer, "result") << screen(client, terminal);
  EXPECT_TRUE(eventually([&] { return (seen = lifecycle()) == "idle"; }, std::chrono::seconds(120))) << seen;

  auto closed = client.call("terminal/close", {{"terminalId", terminal}});
  ASSERT_TRUE(closed && closed->contains("result"));
  EXPECT_EQ((*client.call("agentSession/snapshot", {{"terminalId", terminal}}))["error"]["data"],
            "remote terminal has no exact provider-session binding");
}

}  // namespace
}  // namespace qm::test
