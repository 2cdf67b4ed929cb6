// Terminal control end to end: the built daemon, a test client playing the
// app on a control connection, and `dev` run inside the app's terminal.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// SetUp starts a daemon, connects as app-1 and creates a terminal, which makes app-1 the owner
// that control requests are sent to. run_dev then plays both ends on one thread: it starts dev as
// a child process, answers as the app, and collects what the child printed. Each test gets its own
// daemon, folders and terminal.
class DaemonControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.ready());
    // The binary under test is started through this link, so its argv[0] ends in dev.
    ASSERT_EQ(::symlink(binary_path().c_str(), dev_path().c_str()), 0);
    app_ = std::make_unique<TestClient>(daemon_.client("app-1"));
    auto created = app_->call("terminal/create", {{"shell", "/bin/bash"}});
    // A fatal failure here keeps the test body from running without a terminal id.
    ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "");
    terminal_id_ = (*created)["result"]["terminalId"];
  }
  std::string dev_path() const { return links_.file("dev"); }

  struct DevRun {
    // Stays -1 if the child does not exit within the wait, so it cannot be mistaken for success.
    int status = -1;
    std::string out;
    std::string err;
    std::optional<Json> control;  // what the app was sent
  };
  // Runs `dev words` as the terminal's program would; the app answers the
  // control request with `answer` ({"ok":…, "result"|"error":…}) unless null.
  DevRun run_dev(const std::vector<std::string>& words, const Json& answer,
                 const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv{dev_path()};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env = test_environment(daemon_.home(), extra_env);
    // These entries come after extra_env. A lookup that takes the first match, as getenv does in
    // glibc, therefore sees a value from extra_env in place of the one added here.
    env.push_back("QUILLMORET_SOCKET_PATH=" + daemon_.socket_path());
    env.push_back("QUILLMORET_TERMINAL_ID=" + terminal_id_);
    env.push_back("QUILLMORET_WORKTREE_PATH=/srv/tree");
    const std::string err_path = errs_.file("err" + std::to_string(++runs_));
    ChildProcess child = ChildProcess::spawn(argv, env, true, err_path);
    child.close_stdin();
    DevRun run;
    // A null answer is for command lines that dev refuses by itself. Waiting for a request then
    // would use up the full 20 seconds.
    if (!answer.is_null()) {
      // The request has to be answered before the output is read. The child prints the app's
      // answer, so reading to the end first would block this thread, which is also the one that
      // must reply.
      run.control = app_->wait_notification("terminal/control", 20s);
      if (run.control) {
        Json reply = answer;
        // The reply is matched to the waiting request by this id, so it is copied from the
        // notification.
        reply["request_id"] = (*run.control)["params"]["request_id"];
        auto acked = app_->call("terminal/controlResult", reply);
        EXPECT_TRUE(acked && (*acked)["result"] == Json::object()) << (acked ? acked->dump() : "");
      }
    }
    // Output is drained before waiting for the exit, because a child that fills the pipe would
    // block and not finish. The error file is read after the exit, when it is complete.
    run.out = read_until_eof(child.stdout_fd());
    run.status = child.wait(30s).value_or(-1);
    run.err = slurp(err_path);
    return run;
  }

  TestDaemon daemon_;
  TempDir links_{"qmtl"};
  TempDir errs_{"qmte"};
  int runs_ = 0;
  std::unique_ptr<TestClient> app_;
  std::string terminal_id_;
};

TEST_F(DaemonControl, EveryWordReachesTheAppAndPrintsItsAnswer) {
  struct Case {
    std::vector<std::string> words;
    Json expected;  // members the app must see (besides the fixed ones)
    Json answer;
    std::string out;
  };
  const Json ok_ids = {{"ok", true}, {"result", {{"terminals", {"t-a", "t-b"}}}}};
  const Json ok_pane = {{"ok", true}, {"result", {{"terminal_id", "t-new"}}}};
  // Options before the command word still apply: --cwd /srv newtab vim sends cwd /srv and the
  // command vim, and --json ahead of session split output turns the sentence into JSON. An answer
  // with ok but no result prints null. Just the listed members are compared, so a case can leave
  // out the rest.
  const std::vector<Case> cases = {
      {{"ls"}, {{"action", "list"}}, ok_ids, "t-a\nt-b\n"},
      {{"session"}, {{"action", "list"}}, ok_ids, "t-a\nt-b\n"},
      {{"newtab", "vim", "-p"}, {{"action", "new_tab"}, {"command", "vim -p"}}, ok_pane,
       "{\"terminal_id\":\"t-new\"}\n"},
      {{"tab", "new"}, {{"action", "new_tab"}}, ok_pane, "{\"terminal_id\":\"t-new\"}\n"},
      {{"vsplit"}, {{"action", "split"}, {"direction", "vertical"}}, ok_pane, "{\"terminal_id\":\"t-new\"}\n"},
      {{"hsplit", "--focus"}, {{"action", "split"}, {"focus", true}}, ok_pane, "{\"terminal_id\":\"t-new\"}\n"},
      {{"session", "split", "output"}, {{"action", "split"}}, ok_pane, "Created new pane: t-new\n"},
      {{"--json", "session", "split", "output"}, {{"action", "split"}, {"_json", true}}, ok_pane,
       "{\"terminal_id\":\"t-new\"}\n"},
      {{"--json", "newtab", "vim"}, {{"action", "new_tab"}, {"command", "vim"}, {"_json", true}}, ok_pane,
       "{\"terminal_id\":\"t-new\"}\n"},
      {{"--cwd", "/srv", "newtab", "vim"}, {{"action", "new_tab"}, {"command", "vim"}, {"cwd", "/srv"}}, ok_pane,
       "{\"terminal_id\":\"t-new\"}\n"},
      {{"--focus", "ls"}, {{"action", "list"}, {"focus", true}}, ok_ids, "t-a\nt-b\n"},
      {{"session", "focus", "t-b"}, {{"action", "focus"}, {"target_terminal_id", "t-b"}}, {{"ok", true}},
       "null\n"},
      {{"resume", "-s", "t-b"}, {{"action", "resume"}, {"target_terminal_id", "t-b"}},
       {{"ok", true}, {"result", {{"resumed", true}}}}, "{\"resumed\":true}\n"},
  };
  for (const auto& c : cases) {
    auto run = run_dev(c.words, c.answer);
    ASSERT_TRUE(run.control) << c.words.front();
    const Json& sent = (*run.control)["params"];
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(sent[key], value) << c.words.front() << " " << key;
    EXPECT_EQ(sent["terminal_id"], terminal_id_);
    EXPECT_EQ(sent["worktree_path"], "/srv/tree");
    EXPECT_TRUE(is_valid_uuid(sent["request_id"].get<std::string>()));
    EXPECT_FALSE(sent.contains("timeout_seconds"));
    EXPECT_EQ(run.out, c.out) << c.words.front();
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

// The app's message is printed after the dev: prefix, while its code 7 shows up neither in the
// text nor in the exit status, which is 1.
TEST_F(DaemonControl, ErrorsReachDevAsItsMessage) {
  auto run = run_dev({"newtab"}, {{"ok", false}, {"error", {{"code", 7}, {"message", "No window for that worktree"}}}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dev: No window for that worktree\n");

  for (const auto& [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"tab"}, "Expected dev tab new"},
           {{"newtab", "--cwd="}, "--cwd requires a value"},
           {{"newtab", "--nope"}, "Unknown terminal option: --nope"},
           {{"split", "--worktree", "a", "--worktree-path", "/b"}, "Pass one worktree selector"}}) {
    // The null answer matters here: these lines fail in dev, so no request would arrive to be
    // answered.
    run = run_dev(words, Json());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "dev: " + message + "\n");
  }
  // Nothing was sent for the refused command lines.
  EXPECT_FALSE(app_->wait_notification("terminal/control", 200ms));

  // Without a terminal id there is no origin.
  run = run_dev({"ls"}, Json(), {"QUILLMORET_TERMINAL_ID="});
  EXPECT_EQ(run.err, "dev: Run this command from an Quillmoret remote terminal or Chat\n");
}

TEST_F(DaemonControl, DevTypedInTheTerminalListsSessions) {
  // The terminal echoes the typed line, but that echo holds status=$? and not status=0. Finding
  // status=0 below therefore proves that dev ended and succeeded.
  const std::string line = dev_path() + " ls; echo \"status=$?\"\n";
  auto wrote = app_->call("terminal/write", {{"terminalId", terminal_id_}, {"data", encode_base64(line)}});
  ASSERT_TRUE(wrote && wrote->contains("result"));
  auto control = app_->wait_notification("terminal/control", 20s);
  ASSERT_TRUE(control);
  // No variable was set by the test this time, so the id came from the environment the daemon gave
  // the shell.
  EXPECT_EQ((*control)["params"]["terminal_id"], terminal_id_);
  EXPECT_EQ((*control)["params"]["action"], "list");
  app_->call("terminal/controlResult", {{"request_id", (*control)["params"]["request_id"]},
                                       {"ok", true},
                                       {"result", {{"terminals", {"first-session", "second-session"}}}}});
  // Output is collected across notifications because the marker may be split between two chunks.
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    app_->wait_notification("test/none", 50ms);  // reads what has arrived
    for (const auto& n : app_->take_notifications("terminal/output")) {
      seen += *decode_base64(n["params"]["data"].get<std::string>());
    }
    return seen.find("status=0") != std::string::npos;
  }, 20s)) << seen;
  // The terminal turns each newline into a carriage return and newline on output, hence \r\n here
  // and plain \n in the piped runs.
  EXPECT_NE(seen.find("first-session\r\nsecond-session\r\n"), std::string::npos) << seen;
}

TEST_F(DaemonControl, OfflineOwnerAndOutboxFallbacks) {
  // Only a control connection counts: a terminal-role connection of the
  // owner does not take the request.
  TestClient terminal_side = daemon_.client("app-2", ChannelRole::kTerminal);
  auto other = daemon_.client("app-2");
  auto created = other.call("terminal/create", {{"shell", "/bin/sh"}});
  const std::string orphan = (*created)["result"]["terminalId"];
  other.close();
  // The daemon may take a moment to notice the closed connection. The request is repeated until it
  // is refused with -32005, so the checks below start with the owner known to be gone.
  ASSERT_TRUE(eventually([&] {
    auto r = daemon_.client("probe").call("terminal.control", {{"terminal_id", orphan}, {"action", "list"}});
    return r && (*r)["error"]["code"] == -32005;
  }));
  struct Case {
    Json params;
    std::string message;
  };
  const std::string offline = "The Quillmoret client that owns this terminal is not connected";
  const std::vector<Case> cases = {
      {{{"terminal_id", orphan}, {"action", "list"}}, offline},
      // A message without its id is never held.
      {{{"terminal_id", orphan}, {"action", "coordination"}, {"method", "agent.message"}, {"params", {{"to", "x"}}}},
       offline},
  };
  TestClient caller = daemon_.client("caller");
  // Holdable requests are kept in the outbox for the absent app.
  for (const Json& holdable :
       {Json({{"terminal_id", orphan}, {"action", "coordination"}, {"method", "artifact.publish"},
              {"params", Json::object()}}),
        Json({{"terminal_id", orphan}, {"action", "coordination"}, {"method", "agent.message"},
              {"params", {{"message_id", "m1"}, {"to", "x"}}}})}) {
    // Holding a request counts as success for the caller: it gets a result with queued true, not
    // the offline error. The message_id m1 is what separates this agent.message from the refused
    // one above.
    auto r = caller.call("terminal.control", holdable);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["result"]["queued"], true) << *r;
  }
  for (const auto& c : cases) {
    auto r = caller.call("terminal.control", c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["error"]["code"], -32005) << c.params;
    EXPECT_EQ((*r)["error"]["message"], c.message);
  }
}

TEST_F(DaemonControl, RenameThroughTheDaemon) {
  TestClient caller = daemon_.client("caller");
  // The request is sent without waiting, since this same thread must still act as the app. A
  // blocking call would wait for an answer that nobody gives.
  const uint64_t id = caller.send_request("agent.rename", {{"terminal_id", terminal_id_}, {"display_name", " Ann "}});
  auto note = app_->wait_notification("agent/rename", 20s);
  ASSERT_TRUE(note);
  // The app gets the name as it was typed; the spaces are trimmed in the caller's answer, which
  // says Ann.
  EXPECT_EQ((*note)["params"]["display_name"], " Ann ");
  auto acked = app_->call("agent/renameResult", {{"request_id", (*note)["params"]["request_id"]}, {"ok", true}});
  EXPECT_EQ((*acked)["result"], (Json{{"ok", true}}));
  auto answer = caller.wait_response(id, 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["result"], (Json{{"ok", true}, {"terminal_id", terminal_id_}, {"display_name", "Ann"}, {"clear", false}}));

  // A silent app: the 5 s wait, then a late answer.
  const uint64_t silent = caller.send_request("agent.rename", {{"terminal_id", terminal_id_}, {"clear", true}});
  note = app_->wait_notification("agent/rename", 20s);
  ASSERT_TRUE(note);
  // The test's limit of 20 seconds leaves room for the daemon's own 5 second wait to end first.
  answer = caller.wait_response(silent, 20s);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["error"], (Json{{"code", -32006},
                                      {"message", "The Quillmoret app did not confirm the agent rename"},
                                      {"data", "No response was received within 5 seconds"}}));
  // The request stopped being pending when its wait ran out, so the same id that worked above is
  // now refused, and the error's data names it.
  acked = app_->call("agent/renameResult", {{"request_id", (*note)["params"]["request_id"]}, {"ok", true}});
  EXPECT_EQ((*acked)["error"]["code"], -32004);
  EXPECT_EQ((*acked)["error"]["data"], (*note)["params"]["request_id"]);
}

}  // namespace
}  // namespace qm::test
