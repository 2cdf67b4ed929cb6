// Shared app servers through the daemon: the real Codex app server as the
// agent program (offline, in a private network namespace), and the real
// idle timeout of a server that can be reused.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "agent_session/chat_fixture.h"
#include "agent_session/offline_agents.h"

namespace qm::test {
namespace {

// Children of the daemon that are running (not zombies).
std::vector<pid_t> daemon_children(pid_t daemon) {
  // A process can end between the directory listing and the read of its stat. Its pid then gives
  // no stat and is skipped, so the result is a snapshot and not an exact list.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // This check must come before std::stoi, which throws on entries such as "self" or "meminfo".
    // Only pid directories start with a digit.
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    auto stat = read_process_stat(std::stoi(name));
    if (stat && stat->ppid == daemon && stat->state != 'Z') found.push_back(std::stoi(name));
  }
  return found;
}

// The kernel ends each argument in cmdline with a NUL byte, so splitting on NUL keeps arguments
// that hold spaces whole. A process that is gone or a zombie gives no words.
std::vector<std::string> command_line(pid_t pid) {
  std::vector<std::string> words;
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/cmdline"));
  std::string word;
  while (std::getline(in, word, '\0')) words.push_back(word);
  return words;
}

// A zombie counts as ended, so waiting for a server to stop does not depend on when its parent
// reaps it.
bool running(pid_t pid) {
  auto stat = read_process_stat(pid);
  return stat && stat->state != 'Z';
}

// A response has the id and no method. A request sent by the server may use the same id, so a
// record with a method is refused. The ids are compared as strings: a numeric 2 does not match
// "2", and a missing id becomes null and matches nothing.
bool record_with_id(const Json& e, const std::string& id) {
  return e.contains("record") && e["record"].value("id", Json()) == id && !e["record"].contains("method");
}
bool record_with_method(const Json& e, const std::string& method) {
  return e.contains("record") && e["record"].value("method", "") == method;
}

class SharedCodexAppServer : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the body may assume that the programs are
  // there.
  void SetUp() override {
    if (!agent_programs_installed()) GTEST_SKIP() << "scripts/install-deps has not installed the agent programs";
  }
};

TEST_F(SharedCodexAppServer, EachChatGetsItsOwnCodexProcessEndedAtRelease) {
  ChatHarness chat({}, private_network_prefix());
  install_managed_program(chat.home(), codex_package_dir() + "/bin/codex");
  const std::string codex_home = chat.home() + "/codex-home";
  std::filesystem::create_directories(codex_home);
  // Both Chats below start with these same parameters, so a second process cannot be put down to a
  // difference between the requests.
  const Json params = chat.start_params(
      {"quillmoret", "app-server"},
      {{"sharedAppServer", true},
       {"keepStdinOpen", true},
       {"environment", {{"CODEX_HOME", codex_home}, {"PATH", "/usr/bin:/bin"}}}});
  const pid_t daemon = chat.daemon().process().pid();

  Json response = chat.start(params);
  ASSERT_TRUE(response.contains("result")) << response.dump();
  EXPECT_EQ(response["result"]["sharedAppServer"], true);
  EXPECT_FALSE(response["result"].contains("version"));
  EXPECT_EQ(response["result"]["executable"], chat.home() + "/.quillmoret/bin/quillmoret");
  const std::string run = response["result"]["runId"];
  // This is read while only one Chat has been started, so the single child must be its server. The
  // pid is kept for the check after the release.
  std::vector<pid_t> children = daemon_children(daemon);
  ASSERT_EQ(children.size(), 1u);
  const pid_t server = children[0];
  auto argv = command_line(server);
  ASSERT_GE(argv.size(), 4u);
  // The Chat asked only for "app-server", so the daemon itself puts the -c setting before it. Only
  // the last three words are compared, and the size check above keeps `argv.end() - 3` in range
  // with at least the program's word before it.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 3, argv.end()),
            (std::vector<std::string>{"-c", "thread_unload_delay_secs=0", "app-server"}));

  // One write carries three messages, each ended by its own newline. The handshake has to come
  // first: initialize, then initialized, then the request that opens the thread.
  const std::string input =
      R"({"id":"1","method":"initialize","params":{"clientInfo":{"name":"tests","version":"1"}}})" "\n"
      R"({"method":"initialized"})" "\n" +
      Json{{"id", "2"}, {"method", "thread/start"}, {"params", {{"cwd", chat.home()}}}}.dump() + "\n";
  EXPECT_EQ(chat.call("agentChat/write", {{"runId", run}, {"data", input}})["result"], Json::object());
  // The wait can also end by timing out, so the last event is tested again before the thread id is
  // taken from it.
  auto events = chat.events_until(run, [](const Json& e) { return record_with_id(e, "2"); }, std::chrono::seconds(90));
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(record_with_id(events.back(), "2")) << events.back().dump();
  const std::string thread = events.back()["record"]["result"]["thread"]["id"];
  bool initialized = false;
  for (const auto& e : events) initialized = initialized || record_with_id(e, "1");
  EXPECT_TRUE(initialized);
  events = chat.events_until(run, [](const Json& e) { return record_with_method(e, "thread/started"); },
                             std::chrono::seconds(30));
  ASSERT_TRUE(record_with_method(events.back(), "thread/started"));
  EXPECT_EQ(events.back()["record"]["params"]["thread"]["id"], thread);
  // The start parameters named no session, so the daemon must have picked the thread id out of the
  // server's own output.
  Json runs = chat.call("agentChat/list", Json::object())["result"]["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["providerSessionId"], thread);
  EXPECT_EQ(runs[0]["sharedAppServer"], true);

  // The turn is only waited for until it has started, so the release further down comes without
  // waiting for the turn to complete.
  const std::string turn = Json{{"id", "3"},
                                {"method", "turn/start"},
                                {"params", {{"threadId", thread}, {"input", {{{"type", "text"}, {"text", "hi"}}}}}}}
                               .dump() + "\n";
  EXPECT_EQ(chat.call("agentChat/write", {{"runId", run}, {"data", turn}})["result"], Json::object());
  events = chat.events_until(run, [](const Json& e) { return record_with_method(e, "turn/started"); },
                             std::chrono::seconds(60));
  ASSERT_TRUE(record_with_method(events.back(), "turn/started")) << events.back().dump();

  // Codex does not report the per-turn command environment: the next Chat
  // gets a process of its own, and a release ends the process at once.
  Json second = chat.start(params);
  ASSERT_TRUE(second.contains("result")) << second.dump();
  children = daemon_children(daemon);
  EXPECT_EQ(children.size(), 2u);
  EXPECT_EQ(chat.call("agentChat/release", {{"runId", run}})["result"], Json::object());
  chat.forget(run);
  // The server's pid is also used as its process group id, so commands it started in that group
  // must be gone too. Five seconds is far below the 120 s idle time, so an idle stop could not
  // pass here.
  EXPECT_TRUE(eventually([&] { return !running(server) && live_group_members(server).empty(); },
                         std::chrono::seconds(5)));
  // One server is left, that of the second Chat. The default of -1 makes a missing field fail
  // instead of passing for a count.
  Json admin = chat.call("admin/shutdownIfIdle", Json::object());
  EXPECT_EQ(admin["result"].value("sharedAppServers", -1), 1) << admin.dump();
}

// The real idle bounds: a capable server without Chats is reused within its
// 120 s and stopped between 120 and 135 s after its last Chat left.
TEST(SharedAppServerIdle, ACapableServerWaitsTwoMinutesForReuseThenStops) {
  ChatHarness chat;
  install_managed_program(chat.home(), std::string(QM_SOURCE_DIR) + "/tests/fixtures/agent_session/app_server_stand_in.py");
  const Json params = chat.start_params(
      {"quillmoret", "--log", chat.home() + "/received.log", "--capability", "app-server"},
      {{"sharedAppServer", true}, {"keepStdinOpen", true}, {"environment", {{"PATH", "/usr/bin:/bin"}}}});
  // Asks the server for its own pid through a Chat, so equal answers from two Chats prove that
  // they share one process. Each call needs an id not used before, or an older answer could match;
  // 1 is taken by initialize. An id of 0 would match records without an id. The result is 0 when
  // no events arrive.
  auto pid_of = [&](const std::string& run, int id) {
    const std::string line = Json{{"id", id}, {"method", "fixture/pid"}}.dump() + "\n";
    EXPECT_EQ(chat.call("agentChat/write", {{"runId", run}, {"data", line}})["result"], Json::object());
    auto events = chat.events_until(run, [&](const Json& e) { return e.contains("record") && e["record"].value("id", 0) == id; });
    return events.empty() ? 0 : events.back()["record"]["result"].value("pid", 0);
  };

  Json first = chat.start(params);
  ASSERT_TRUE(first.contains("result")) << first.dump();
  const std::string a = first["result"]["runId"];
  const std::string init = R"({"id":1,"method":"initialize","params":{}})" "\n";
  EXPECT_EQ(chat.call("agentChat/write", {{"runId", a}, {"data", init}})["result"], Json::object());
  const int server = pid_of(a, 2);
  ASSERT_GT(server, 0);
  EXPECT_EQ(chat.call("agentChat/closeInput", {{"runId", a}})["result"], Json::object());

  // 30 s without a Chat is well within the 120 s, so the next start must find the same server.
  std::this_thread::sleep_for(std::chrono::seconds(30));
  Json second = chat.start(params);
  ASSERT_TRUE(second.contains("result")) << second.dump();
  const std::string b = second["result"]["runId"];
  // The second Chat sends no initialize of its own: it talks to a process that has already been
  // initialized.
  EXPECT_EQ(pid_of(b, 3), server);
  EXPECT_EQ(chat.call("agentChat/release", {{"runId", b}})["result"], Json::object());
  chat.forget(b);
  const auto left = std::chrono::steady_clock::now();

  // The idle time must start anew when the second Chat leaves. Counted from the end of the first
  // Chat, 30 + 110 = 140 s would have passed by now and the server would be gone.
  std::this_thread::sleep_for(std::chrono::seconds(110));
  EXPECT_TRUE(running(server));
  // The wait reaches to about 110 + 40 = 150 s, which leaves some room after the upper bound of
  // 135 s.
  EXPECT_TRUE(eventually([&] { return !running(server); }, std::chrono::seconds(40)));
  EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::seconds(120));
}

}  // namespace
}  // namespace qm::test
