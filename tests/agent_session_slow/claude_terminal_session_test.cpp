// The real Claude Code typed into a daemon terminal, offline: discovery
// finds its session from its own SessionStart hook before the first prompt,
// and from its live-session file and transcript after it.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "agent_session_slow/offline_claude.h"

namespace qm::test {
namespace {

constexpr const char* kLaunch = "7a3b4c5d-6e7f-4a8b-9c0d-1e2f3a4b5c6d";

class ClaudeTerminalSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent_programs_installed()) GTEST_SKIP() << "scripts/install-deps has not installed the agent programs";
  }
};

// The hook log's records, one JSON object a line.
std::vector<Json> hook_records(const std::string& log) {
  std::vector<Json> records;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto record = Json::parse(line, nullptr, false);
    if (record.is_object()) records.push_back(record);
  }
  return records;
}

TEST_F(ClaudeTerminalSession, BoundFromItsHookBeforeAPromptAndFromItsLiveSessionAfterIt) {
  TestDaemon daemon({}, offline_with_model_service());
  ASSERT_TRUE(daemon.ready());
  TestClient client = daemon.client("app");
  const std::string home = canonical(daemon.home());
  const std::string work = home + "/work";
  const std::string claude_home = home + "/.claude";
  const std::string projects = claude_home + "/projects";
  const std::string log_folder = home + "/agent-sessions/" + kLaunch;
  const std::string log = log_folder + "/claude-hooks.jsonl";
  for (const std::string& folder : {work, claude_home, home + "/agent-sessions", log_folder}) {
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
  }
  prepare_claude_home(home, work);
  // Claude Code's SessionStart hook appends its input, one record a line, to
  // a private log in the launch's folder.
  const std::string hook = "umask 077; { cat; echo; } >> '" + log + "'";
  std::ofstream(claude_home + "/settings.json")
      << Json{{"hooks", {{"SessionStart", {{{"hooks", {{{"type", "command"}, {"command", hook}}}}}}}}}}.dump();
  Json env = claude_environment();
  env["PS1"] = "$ ";
  auto created = client.call("terminal/create", {{"cwd", work}, {"env", env}});
  ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "no answer");
  ClaudeTerminal s{client, (*created)["result"]["terminalId"]};
  auto discover = [&](const std::optional<std::string>& session_log) {
    Json params = {{"launchId", kLaunch}, {"provider", "claude"}, {"cwd", work}};
    if (session_log) params["sessionLogPath"] = *session_log;
    return s.call("agentSession/discover", params);
  };
  auto failure_of = [](const Json& answer) {
    EXPECT_EQ(answer["error"]["code"], -32006) << answer.dump();
    EXPECT_EQ(answer["error"]["message"], "Failed to discover provider session") << answer.dump();
    return answer["error"].value("data", "");
  };

  s.start_claude(kLaunch);
  Json start;
  ASSERT_TRUE(eventually([&] {
    auto records = hook_records(log);
    if (records.empty()) return false;
    start = records.front();
    return true;
  }, std::chrono::seconds(60)));
  ASSERT_EQ(start["hook_event_name"], "SessionStart") << start.dump();
  const std::string session = start["session_id"];
  const std::string transcript = start["transcript_path"];

  // Before a prompt Claude has made no `projects`: no default history root.
  Json outcome = discover(std::nullopt);
  ASSERT_TRUE(outcome.contains("result")) << outcome.dump();
  EXPECT_EQ(outcome["result"],
            Json({{"status", "unsupported"},
                  {"reason", "provider default history root could not be resolved: No such file or directory (os error 2)"}}));

  // With the root, the hook's session names a transcript whose project
  // folder does not exist yet; once it does, the session is bound before
  // Claude writes a line of it.
  ASSERT_EQ(::mkdir(projects.c_str(), 0700), 0);
  EXPECT_EQ(failure_of(discover(log)), "transcriptPath parent could not be resolved: No such file or directory (os error 2)");
  EXPECT_EQ(s.call("agentSession/snapshot")["error"]["data"], "remote terminal has no exact provider-session binding");
  const std::string project = transcript.substr(0, transcript.rfind('/'));
  ASSERT_EQ(::mkdir(project.c_str(), 0700), 0) << project;
  outcome = discover(log);
  ASSERT_EQ(outcome["result"]["status"], "bound") << outcome.dump();
  Json snapshot = outcome["result"]["snapshot"];
  EXPECT_EQ(snapshot["providerSessionId"], session);
  EXPECT_EQ(snapshot["historyPath"], transcript);
  EXPECT_EQ(snapshot["historyRootPath"], projects);
  EXPECT_EQ(snapshot["sessionLogPath"], log);
  EXPECT_EQ(snapshot["launchId"], kLaunch);
  EXPECT_NE(::access(transcript.c_str(), F_OK), 0);
  EXPECT_EQ(snapshot["lifecycle"], "unknown");
  const uint64_t revision = snapshot["revision"];

  // A hook log that others may read is refused, and the binding stays.
  ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
  EXPECT_EQ(failure_of(discover(log)), "sessionLogPath must not be accessible by group or other users");
  ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
  Json kept = s.call("agentSession/snapshot");
  EXPECT_EQ(kept["result"]["revision"], revision) << kept.dump();
  EXPECT_EQ(kept["result"]["sessionLogPath"], log);

  // After a prompt, without the hook log: Claude's own live-session file
  // names the session and its transcript is found under the root. Claude
  // holds no transcript open, so nothing else could bind it.
  ASSERT_TRUE(s.prompt_until("hello", [&] { return answered_turns(transcript) >= 1; })) << s.screen();
  ASSERT_TRUE(eventually([&] {
    outcome = discover(std::nullopt);
    return outcome.contains("result") && outcome["result"]["status"] == "bound";
  }, std::chrono::seconds(60))) << outcome.dump();
  snapshot = outcome["result"]["snapshot"];
  EXPECT_EQ(snapshot["providerSessionId"], session);
  EXPECT_EQ(snapshot["historyPath"], transcript);
  EXPECT_EQ(snapshot["sessionLogPath"], nullptr);
  EXPECT_EQ(snapshot["revision"], revision + 1);
  const std::string live_file =
      claude_home + "/sessions/" + std::to_string(snapshot["terminalProcessId"].get<int>()) + ".json";
  EXPECT_EQ(Json::parse(slurp(live_file), nullptr, false).value("sessionId", ""), session) << live_file;

  // Its activity comes from the transcript and the live-session file.
  std::string lifecycle;
  EXPECT_TRUE(eventually([&] {
    Json r = s.call("agentSession/snapshot");
    lifecycle = r.contains("result") ? r["result"]["lifecycle"].get<std::string>() : r.dump();
    return lifecycle == "idle";
  }, std::chrono::seconds(60))) << lifecycle;
  Json foreground = s.call("agentSession/foregroundSnapshot");
  EXPECT_EQ(foreground["result"]["matchesRegisteredSession"], true) << foreground.dump();

  EXPECT_TRUE(s.call("terminal/close").contains("result"));
}

}  // namespace
}  // namespace qm::test
