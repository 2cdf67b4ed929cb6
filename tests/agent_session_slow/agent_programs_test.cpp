// Structured chats with the real agent programs, offline in a private
// network namespace.
#include <glob.h>

#include <gtest/gtest.h>

#include "agent_session/offline_agents.h"
#include "agent_session/chat_fixture.h"

namespace qm::test {
namespace {

// Real claude and codex programs run as structured chats and are judged by their event streams,
// the list of runs and the processes they leave. ChatHarness starts a run, and events_until()
// collects its events until a condition matches, with the matching event last. The provider's pid
// has to be looked up while the run is alive, because the tests end by checking that its process
// group is empty.
class AgentPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent_programs_installed()) GTEST_SKIP() << "scripts/install-deps has not installed the agent programs";
  }
  static Json request_env(Json extra = Json::object()) {
    // Replaces a PATH passed in extra; the agent programs' folder comes first, so their claude and
    // codex win over others of that name.
    extra["PATH"] = agent_programs_path() + ":/usr/bin:/bin";
    return extra;
  }
};

const std::vector<std::string> kClaudeStream = {"claude", "-p", "--output-format", "stream-json",
                                                "--input-format", "stream-json", "--verbose"};

// One message is one line. dump() escapes line breaks inside the text, so the newline at the end
// is the one that closes the message.
std::string user_message(const std::string& text) {
  return Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", text}}}}.dump() + "\n";
}

// A result record closes claude's answer to a message, so the tests wait for it before they go on.
bool is_result(const Json& e) { return e.contains("record") && e["record"].value("type", "") == "result"; }

// Two runs: the first is asked twice and ends by itself when its input closes, the second is
// interrupted after an answer.
TEST_F(AgentPrograms, ClaudeStreamsJsonAnswersOfflineAndStopsItsGroup) {
  // claude's own SIGTERM handling can take longer than the grace before
  // SIGKILL on a loaded machine; the test gives it room to show its status.
  ChatHarness chat({"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "QUILLMORET_TEST_TERM_GRACE_MS=20000"},
                   private_network_prefix());
  Json response = chat.start(chat.start_params(
      kClaudeStream, {{"keepStdinOpen", true}, {"stdin", user_message("hello")}, {"environment", request_env()}}));
  ASSERT_TRUE(response.contains("result")) << response.dump();
  EXPECT_EQ(response["result"]["executable"], claude_npm_bin());
  EXPECT_FALSE(response["result"].contains("version"));
  const std::string id = response["result"]["runId"];

  auto events = chat.events_until(id, is_result, std::chrono::seconds(90));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(is_result(events.back())) << events.back().dump();
  const Json init = record_with(events, "session_id");
  const std::string session = init["session_id"];
  Json runs = chat.call("agentChat/list", Json::object())["result"]["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["providerSessionId"], session);
  glob_t found{};
  // The name of the project folder under projects is left open by the "*"; the session id alone
  // identifies the transcript. glob() returns 0 when something matched.
  const std::string pattern = chat.home() + "/.claude/projects/*/" + session + ".jsonl";
  EXPECT_EQ(::glob(pattern.c_str(), 0, nullptr, &found), 0) << pattern;
  globfree(&found);

  // A second message gets a second answer; closing the input ends claude
  // with its own status.
  const size_t first = events.size();
  EXPECT_EQ(chat.call("agentChat/write", {{"runId", id}, {"data", user_message("again")}})["result"], Json::object());
  // The events are counted from the run's start again, so the first answer would match at once. If
  // 12 events came before, n has to pass 12 before a result counts, and the match is the second
  // answer.
  events = chat.events_until(id, [&, n = size_t(0)](const Json& e) mutable { return ++n > first && is_result(e); },
                             std::chrono::seconds(90));
  ASSERT_TRUE(is_result(events.back()));
  EXPECT_EQ(chat.call("agentChat/closeInput", {{"runId", id}})["result"], Json::object());
  events = chat.events_until_completed(id, std::chrono::seconds(60));
  ASSERT_EQ(events.back()["kind"], "completed");
  EXPECT_GE(events.back()["exitCode"].get<int>(), 0);

  // An interrupt of a claude that has answered once leaves nothing of its
  // group behind; claude ends itself on SIGTERM.
  response = chat.start(chat.start_params(
      kClaudeStream, {{"keepStdinOpen", true}, {"stdin", user_message("hi")}, {"environment", request_env()}}));
  ASSERT_TRUE(response.contains("result")) << response.dump();
  const std::string second = response["result"]["runId"];
  // Waiting for an answer makes sure that claude is fully up, so the interrupt does not hit it
  // while it starts.
  ASSERT_TRUE(is_result(chat.events_until(second, is_result, std::chrono::seconds(90)).back()));
  const pid_t provider = provider_of_run(processes_of_run(second), chat.daemon().process().pid());
  ASSERT_GT(provider, 0);
  EXPECT_EQ(chat.call("agentChat/interrupt", {{"runId", second}})["result"], Json::object());
  events = chat.events_until_completed(second, std::chrono::seconds(30));
  // 143 is 128 + 15, the status of a program that ends on SIGTERM.
  EXPECT_EQ(events.back()["exitCode"], 143);
  EXPECT_TRUE(live_group_members(provider).empty());
}

TEST_F(AgentPrograms, CodexAppServerNamesItsThreadAsTheSession) {
  ChatHarness chat({}, private_network_prefix());
  const std::string codex_home = chat.home() + "/codex-home";
  ::mkdir(codex_home.c_str(), 0700);
  // Three lines: the request "1", a notification without an id, which gets no answer, and the
  // request "2", whose answer names the new thread.
  const std::string input =
      R"({"id":"1","method":"initialize","params":{"clientInfo":{"name":"tests","version":"1"}}})" "\n"
      R"({"method":"initialized"})" "\n" +
      Json{{"id", "2"}, {"method", "thread/start"}, {"params", {{"cwd", chat.home()}}}}.dump() + "\n";
  Json response = chat.start(chat.start_params(
      {"codex", "app-server"},
      {{"keepStdinOpen", true}, {"stdin", input}, {"environment", request_env({{"CODEX_HOME", codex_home}})}}));
  ASSERT_TRUE(response.contains("result")) << response.dump();
  const std::string id = response["result"]["runId"];
  // Notifications and the answer to "1" go by; the wait ends at the answer to thread/start.
  auto events = chat.events_until(
      id, [](const Json& e) { return e.contains("record") && e["record"].value("id", "") == "2"; },
      std::chrono::seconds(90));
  ASSERT_FALSE(events.empty());
  // Refers into events, so events must not be assigned again while answer is in use.
  const Json& answer = events.back()["record"];
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  const std::string thread = answer["result"]["thread"]["id"];
  Json runs = chat.call("agentChat/list", Json::object())["result"]["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["providerSessionId"], thread);
  // Codex runs helper shells in sessions of their own; its own group is what
  // a release ends.
  const pid_t provider = provider_of_run(processes_of_run(id), chat.daemon().process().pid());
  // Without a real pid the check for an empty group at the end would prove nothing.
  ASSERT_GT(provider, 0);
  EXPECT_EQ(chat.call("agentChat/release", {{"runId", id}})["result"], Json::object());
  chat.forget(id);
  // Nothing waits between the release and this check: the group has to be gone by the time the
  // release answers.
  EXPECT_TRUE(live_group_members(provider).empty());
}

}  // namespace
}  // namespace qm::test
