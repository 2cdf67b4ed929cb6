// The real Claude Code moved between a daemon terminal and a Chat and back,
// offline in a private network namespace with a stand-in of its model
// service: discovery binds the session typed into the terminal, history
// windows read its real transcript, the terminal's agent is suspended, a
// Chat resumes the session, and the terminal resumes it again.
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session_slow/offline_claude.h"

namespace qm::test {
namespace {

// The same id is given to the program at launch and to the requests below, which is how the
// terminal, the Chat and the resumed terminal are tied to one launch.
constexpr const char* kLaunch = "5e2d1c0b-4a5b-4c6d-8e7f-901a2b3c4d5e";
class ClaudeHandOver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent_programs_installed()) GTEST_SKIP() << "scripts/install-deps has not installed the agent programs";
  }
};

// Adds the agentSession requests to the terminal helper. The terminal id comes from the base, so a
// Session stands for one terminal and one launch.
struct Session : ClaudeTerminal {
  Json discover(const std::string& cwd) {
    return call("agentSession/discover", {{"launchId", kLaunch}, {"provider", "claude"}, {"cwd", cwd}});
  }
  // The three ids that name a binding. History, stop, Chat start and terminal start all build on
  // this object and add their own fields.
  Json ids(const std::string& session) const {
    return {{"terminalId", terminal}, {"launchId", kLaunch}, {"providerSessionId", session}};
  }
  // Asks for one window of the transcript. The offset counts bytes, and the answer carries the
  // data in base64 along with the offset to go on from.
  Json history(const std::string& session, uint64_t offset, uint64_t max_bytes) {
    Json p = ids(session);
    p["offset"] = offset;
    p["maxBytes"] = max_bytes;
    return call("agentSession/history", p);
  }
};

// Builds the generation the daemon is expected to report: device, inode, size and modification
// time in whole seconds. Device 8, inode 42, 1000 bytes and time 5 give "8:42:1000:5". A change
// that keeps the size within the same second does not show. A path that cannot be read gives
// "none".
std::string generation_of(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return "none";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec);
}

TEST_F(ClaudeHandOver, TerminalToChatAndBackWithTheRealProgram) {
  TestDaemon daemon({}, offline_with_model_service());
  ASSERT_TRUE(daemon.ready());
  TestClient client = daemon.client("app");
  // Links are resolved first because the paths in the snapshot are later compared with this one as
  // plain strings.
  const std::string home = canonical(daemon.home());
  const std::string work = home + "/work";
  ::mkdir(work.c_str(), 0700);
  prepare_claude_home(home, work);
  Json env = claude_environment();
  env["PS1"] = "$ ";
  auto created = client.call("terminal/create", {{"cwd", work}, {"env", env}});
  ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "no answer");
  Session s{{client, (*created)["result"]["terminalId"]}};

  // Claude Code started by hand with its launch id, and one prompt answered.
  s.start_claude(kLaunch);
  Json bound;
  // The lambda leaves its last answer in `bound`, which serves both the failure message and the
  // lines below that read the snapshot.
  ASSERT_TRUE(s.prompt_until("hello", [&] {
    bound = s.discover(work);
    return bound.contains("result") && bound["result"]["status"] == "bound";
  })) << bound.dump() << s.screen();
  const std::string session = bound["result"]["snapshot"]["providerSessionId"];
  const std::string transcript = bound["result"]["snapshot"]["historyPath"];
  EXPECT_EQ(bound["result"]["snapshot"]["historyRootPath"], home + "/.claude/projects");

  // Windows of the real transcript, read end to end.
  std::string read;
  Json window;
  // Each round continues at the nextOffset of the answer before it. With 2500 bytes and full
  // windows the offsets are 0, 1000 and 2000, and the loop ends when nextOffset is 2500. The end
  // is the fileSize of the same answer, so a transcript that grows meanwhile only adds rounds.
  for (uint64_t offset = 0;;) {
    window = s.history(session, offset, 1000);
    ASSERT_TRUE(window.contains("result")) << window.dump();
    EXPECT_EQ(window["result"]["startOffset"], offset);
    read += *decode_base64(window["result"]["data"].get<std::string>());
    offset = window["result"]["nextOffset"];
    if (offset == window["result"]["fileSize"]) break;
  }
  const std::string first_generation = window["result"]["generation"];
  const std::string on_disk = slurp(transcript);
  // The program may have appended to the file after the last window, so only the part that was
  // read is compared.
  EXPECT_EQ(on_disk.substr(0, read.size()), read);
  EXPECT_NE(read.find(session), std::string::npos);

  // A second prompt grows the transcript: the generation follows its stat.
  ASSERT_TRUE(eventually([&] { return answered_turns(transcript) >= 1; }, std::chrono::seconds(90)));
  s.prompt("again");
  ASSERT_TRUE(eventually([&] { return answered_turns(transcript) >= 2; }, std::chrono::seconds(90))) << s.screen();
  std::string generation;
  // The transcript may still be written between the history call and the stat, so the two can
  // differ for a moment. The check is repeated until they agree on a generation other than the
  // first.
  EXPECT_TRUE(eventually([&] {
    Json w = s.history(session, 0, 1);
    generation = w.contains("result") ? w["result"]["generation"].get<std::string>() : "";
    return generation != first_generation && generation == generation_of(transcript);
  }, std::chrono::seconds(60))) << generation;

  // Suspended once idle: the real program ends on SIGTERM.
  Json snapshot;
  ASSERT_TRUE(eventually([&] {
    snapshot = s.call("agentSession/snapshot");
    return snapshot.contains("result") && snapshot["result"]["lifecycle"] == "idle";
  }, std::chrono::seconds(60))) << snapshot.dump();
  // From here the test counts revisions itself, raising its own number at each expected change, so
  // a missed or an extra change in the daemon shows up as a mismatch.
  uint64_t revision = snapshot["result"]["revision"];
  const int agent = snapshot["result"]["terminalProcessId"];
  Json stop = s.ids(session);
  // The later agentSession/startTerminalFrontend request carries only ids, so the command and
  // environment for resuming have to be given now.
  stop["resumeCommand"] = {"claude", "--resume", session};
  stop["environment"] = claude_environment();
  Json stopped = s.call("agentSession/stopTerminalFrontend", stop);
  ASSERT_TRUE(stopped.contains("result")) << stopped.dump();
  EXPECT_EQ(stopped["result"]["frontend"], "terminalSuspended");
  EXPECT_EQ(stopped["result"]["revision"], ++revision);
  // Gone or a zombie (which the stop counts as gone) until its shell reaps it.
  EXPECT_TRUE(eventually([&] { return ::kill(agent, 0) == -1; }, std::chrono::seconds(30)));

  // A Chat resumes the same session and gives it back when it ends.
  Json chat = s.ids(session);
  chat["command"] = {"claude", "--resume", session, "-p", "--input-format", "stream-json",
                     "--output-format", "stream-json", "--verbose"};
  chat["cwd"] = work;
  chat["environment"] = claude_environment();
  // Input stays open after the first message, so it is the closeInput request below that ends the
  // run.
  chat["keepStdinOpen"] = true;
  chat["stdin"] = Json{{"type", "user"}, {"message", {{"role", "user"}, {"content", "from the chat"}}}}.dump() + "\n";
  Json started = s.call("agentChat/start", chat);
  ASSERT_TRUE(started.contains("result")) << started.dump();
  const std::string run = started["result"]["runId"];
  EXPECT_EQ(s.call("agentSession/snapshot")["result"]["frontend"], "chat");
  std::vector<Json> events;
  // Looks through the events kept so far before it waits, so one that arrived during an earlier
  // wait is not lost. Notifications of other runs are dropped. The 120 s apply to each
  // notification and not to the whole wait, and a match that was already seen is found again at
  // once.
  auto wait_event = [&](const std::function<bool(const Json&)>& match) {
    for (const auto& e : events) {
      if (match(e)) return true;
    }
    for (;;) {
      auto note = client.wait_notification("agentChat/event", std::chrono::seconds(120));
      if (!note) return false;
      if ((*note)["params"]["runId"] != run) continue;
      events.push_back((*note)["params"]);
      if (match(events.back())) return true;
    }
  };
  auto record_type = [](const Json& e, const char* type) {
    return e.contains("record") && e["record"].value("type", "") == type;
  };
  ASSERT_TRUE(wait_event([&](const Json& e) { return record_type(e, "system") && e["record"].value("subtype", "") == "init"; }));
  // Resuming must continue the same session; a new session id here would mean that the Chat had
  // branched off.
  for (const auto& e : events) {
    if (record_type(e, "system")) {
      EXPECT_EQ(e["record"]["session_id"], session);
    }
  }
  ASSERT_TRUE(wait_event([&](const Json& e) { return record_type(e, "result"); }));
  EXPECT_EQ(s.call("agentChat/closeInput", {{"runId", run}})["result"], Json::object());
  ASSERT_TRUE(wait_event([](const Json& e) { return e["kind"] == "completed"; }));
  // One step for the Chat taking the session and one for giving it back: from 5 after the stop to
  // 6 and then 7.
  revision += 2;
  EXPECT_TRUE(eventually([&] {
    snapshot = s.call("agentSession/snapshot");
    return snapshot["result"]["frontend"] == "terminalSuspended";
  }, std::chrono::seconds(30))) << snapshot.dump();
  EXPECT_EQ(snapshot["result"]["revision"], revision);

  // The terminal resumes the session: `claude --resume` with the launch id.
  Json resumed = s.call("agentSession/startTerminalFrontend", s.ids(session));
  ASSERT_TRUE(resumed.contains("result")) << resumed.dump();
  ++revision;
  // Both outcomes are accepted. If the terminal has to be confirmed, that state takes one revision
  // and the binding by discovery another, so 7 becomes 8 and then 9. If it is bound directly, 7
  // becomes 8. Either way `resumed` ends up holding the snapshot itself, so the checks below are
  // shared.
  if (resumed["result"]["frontend"] == "terminalAwaitingConfirmation") {
    EXPECT_EQ(resumed["result"]["revision"], revision);
    ASSERT_TRUE(eventually([&] {
      bound = s.discover(work);
      return bound.contains("result") && bound["result"]["status"] == "bound";
    }, std::chrono::seconds(90))) << bound.dump();
    EXPECT_EQ(bound["result"]["snapshot"]["revision"], ++revision);
    resumed = bound["result"]["snapshot"];
  } else {
    resumed = resumed["result"];
  }
  EXPECT_EQ(resumed["frontend"], "terminal");
  EXPECT_EQ(resumed["providerSessionId"], session);
  EXPECT_EQ(resumed["revision"], revision);
  // The session is the same but the process must be new, as the earlier one was ended by the stop.
  EXPECT_NE(resumed["terminalProcessId"], agent);
  Json fg = s.call("agentSession/foregroundSnapshot");
  EXPECT_EQ(fg["result"]["foreground"]["launchId"], kLaunch);
  EXPECT_EQ(fg["result"]["foreground"]["detectedProvider"], "claude");
  EXPECT_NE(fg["result"]["foreground"]["command"].get<std::string>().find("--resume"), std::string::npos);

  EXPECT_TRUE(s.call("terminal/close").contains("result"));
}

}  // namespace
}  // namespace qm::test
