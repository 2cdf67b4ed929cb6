// `dev notify`, `dev mail send`, `dev manager …` and the renames end to end:
// the built daemon, a test client playing the app, `dev` run with the
// terminal's identity.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "support/dev_app_harness.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

class DaemonCoordination : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the test body be skipped, so the tests can use the harness
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(h_.ready()); }
  DevAppHarness h_;
};

TEST_F(DaemonCoordination, EveryCommandSendsOneEnvelopeAndPrintsTheAnswer) {
  struct Case {
    std::vector<std::string> words;
    std::string method;
    Json params;
    // Text for the command's standard input; rows that leave it out get an empty string.
    std::string input;
  };
  // The environment names `mgr-env` as manager, and the envelope adds it to params that have none.
  // The `-m lead` row keeps its own manager.
  const std::vector<Case> cases = {
      {{"notify", "Build", "done"}, "terminal.notify", {{"title", "Build"}, {"body", "done"}, {"manager", "mgr-env"}}},
      {{"notify", "--clear"}, "terminal.notify", {{"clear", true}, {"manager", "mgr-env"}}},
      {{"mail", "send", "--to", "ops", "--stdin"}, "mail.send", {{"to", "ops"}, {"body", "disk\nfull\n"}, {"manager", "mgr-env"}},
       "disk\nfull\n"},
      {{"manager", "progress", "-m", "lead", "half", "way"}, "manager.progress", {{"manager", "lead"}, {"progress", "half way"}}},
      {{"manager", "post", "Weekly"}, "manager.post", {{"summary", "Weekly"}, {"manager", "mgr-env"}}},
      {{"manager", "artifact", "https://x.test/a", "Notes"}, "manager.artifact",
       {{"url", "https://x.test/a"}, {"title", "Notes"}, {"manager", "mgr-env"}}},
  };
  // Only `result` is printed, on one line and with its keys sorted, so `b` comes out before
  // `delivered` although it is written second here.
  const Json answer = {{"ok", true}, {"result", {{"delivered", true}, {"b", 1}}}};
  for (const auto& c : cases) {
    // The chat run is set to empty, which counts as unset. A value inherited from outside would
    // add a member and fail the exact comparison.
    auto run = h_.run(c.words, answer, {"QUILLMORET_MANAGER_AGENT_ID=mgr-env", "QUILLMORET_WORKTREE_PATH=/srv/t",
                                        "QUILLMORET_CHAT_RUN_ID="},
                      c.input);
    ASSERT_TRUE(run.control) << c.method;
    Json sent = (*run.control)["params"];
    // The id differs on each call, so its form is checked and it is removed. What remains is
    // compared whole, so an extra member would fail too.
    EXPECT_TRUE(is_valid_uuid(sent["request_id"].get<std::string>()));
    sent.erase("request_id");
    EXPECT_EQ(sent, Json({{"action", "coordination"},
                          {"method", c.method},
                          {"params", c.params},
                          {"terminal_id", h_.terminal_id()},
                          {"worktree_path", "/srv/t"}}));
    EXPECT_EQ(run.out, "{\"b\":1,\"delivered\":true}\n") << c.method;
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

TEST_F(DaemonCoordination, AppErrorsAndParseErrorsReachDevAsItsMessage) {
  // Of the app's error only the message reaches the user, after the `dev: ` prefix; the code 9 is
  // not shown and standard output stays empty.
  auto run = h_.run({"mail", "send", "hi"}, {{"ok", false}, {"error", {{"code", 9}, {"message", "No mailbox"}}}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dev: No mailbox\n");
  EXPECT_EQ(run.out, "");

  run = h_.run({"notify"}, Json());
  EXPECT_EQ(run.err, "dev: dev notify requires --title <title> or --clear\n");
  run = h_.run({"agent", "rename", "--clear", "Bob"}, Json());
  EXPECT_EQ(run.err, "dev: a display name cannot be combined with --clear\n");
  EXPECT_EQ(run.status, 1);
  // The two parse errors above must not have reached the app. The first wait gives a late message
  // time to arrive, so the second can be short.
  EXPECT_FALSE(h_.app().wait_notification("terminal/control", 300ms));
  EXPECT_FALSE(h_.app().wait_notification("agent/rename", 10ms));
}

TEST_F(DaemonCoordination, RenamesPrintTheirOutcomeLine) {
  // Renames use their own pair of methods instead of `terminal/control`. The answer holds no name,
  // so the printed "Ann" comes from the trimmed request.
  auto run = h_.run({"agent", "rename", "  Ann  "}, {{"ok", true}}, {}, "", "agent/rename", "agent/renameResult");
  ASSERT_TRUE(run.control);
  EXPECT_EQ((*run.control)["params"]["display_name"], "Ann");
  EXPECT_EQ((*run.control)["params"]["terminal_id"], h_.terminal_id());
  EXPECT_EQ((*run.control)["params"]["clear"], false);
  EXPECT_EQ(run.out, "Agent display name set to \"Ann\".\n");
  EXPECT_EQ(run.status, 0) << run.err;

  // `rename` alone works like `agent rename`.
  run = h_.run({"rename", "--clear"}, {{"ok", true}}, {}, "", "agent/rename", "agent/renameResult");
  EXPECT_EQ(run.out, "Agent display name cleared.\n");

  run = h_.run({"rename", "Zed"}, {{"ok", false}, {"error", {{"message", "Renames are off"}}}}, {}, "",
               "agent/rename", "agent/renameResult");
  EXPECT_EQ(run.err, "dev: Renames are off\n");
  EXPECT_EQ(run.status, 1);
}

TEST_F(DaemonCoordination, NotifyTypedInTheTerminal) {
  // The terminal echoes the typed line, but that holds `status=$?`. Only the output of the
  // finished command can hold `status=0`, so the search below cannot match the echo.
  const std::string line = h_.dev_path() + " notify Typed here; echo \"status=$?\"\n";
  auto wrote = h_.app().call("terminal/write", {{"terminalId", h_.terminal_id()}, {"data", encode_base64(line)}});
  ASSERT_TRUE(wrote && wrote->contains("result"));
  auto control = h_.app().wait_notification("terminal/control", 20s);
  ASSERT_TRUE(control);
  EXPECT_EQ((*control)["params"]["params"], Json({{"title", "Typed"}, {"body", "here"}}));
  EXPECT_EQ((*control)["params"]["terminal_id"], h_.terminal_id());
  // `dev` is still waiting in the terminal at this point; the answer carries the id of its request
  // so that it can be matched.
  h_.app().call("terminal/controlResult",
                {{"request_id", (*control)["params"]["request_id"]}, {"ok", true}, {"result", {{"shown", true}}}});
  // Output comes in pieces that may split the marker, so they are collected and the whole text is
  // searched each time.
  std::string seen;
  ASSERT_TRUE(eventually([&] {
    // The result is ignored on purpose: the call only gives output up to 50 ms to arrive between
    // two looks.
    h_.app().wait_notification("test/none", 50ms);
    for (const auto& n : h_.app().take_notifications("terminal/output")) {
      seen += *decode_base64(n["params"]["data"].get<std::string>());
    }
    return seen.find("status=0") != std::string::npos;
  }, 20s)) << seen;
  // The shell runs `echo` after `dev` has ended, so once the status is seen the printed result
  // must be there as well.
  EXPECT_NE(seen.find("{\"shown\":true}"), std::string::npos) << seen;
}

}  // namespace
}  // namespace qm::test
