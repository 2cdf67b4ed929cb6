// `dev computer` in a terminal of a real daemon, with a stand-in host and
// app: what it prints, the params the host and the app receive, the viewer
// presentation, and the unlock exchange of a locked Mac screen.
#include <unistd.h>

#include <climits>

#include <gtest/gtest.h>

#include "support/dev_computer_harness.h"

namespace qm::test {
namespace {

// Each test scripts both sides of one `dev computer` run: replies queued with `host_answers` stand
// for the host, and a callback stands for the app. The replies must be queued before `run`, which
// returns the exit status, both output streams and the control requests the app got. What the host
// received is read afterwards through `host_params`, a list that keeps growing over the runs of
// one test. Most expectations are whole texts or whole JSON objects, so an extra key or a changed
// separator fails them.
const std::string kCannotUnlock =
    "This version of Quillmoret cannot unlock the screen. Ask the user to unlock it, or to update Quillmoret.";

// The command prints results with an indent of two and one line feed; tests compare that text byte
// for byte.
std::string pretty(const Json& value) { return value.dump(2) + "\n"; }

// The command runs in the test's own working directory, so this is the `cwd` expected in its
// params.
std::string test_folder() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

Json result(const Json& value) { return Json{{"result", value}}; }
// The message is all the command needs: it prints that text after "dev: " and exits with 1.
Json host_error(const std::string& message) { return Json{{"error", {{"message", message}}}}; }

// The app must not be asked anything.
Json no_app(const Json& params) {
  // ADD_FAILURE marks the test failed but lets it go on, so the callback can still return an
  // answer to the waiting command.
  ADD_FAILURE() << "unexpected control request " << params.dump();
  return app_refuses("unexpected");
}

class DevComputer : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a harness
  // that is not ready.
  void SetUp() override { ASSERT_TRUE(h_.ready()); }
  // The params `dev computer words` sends from the harness's terminal.
  Json params_of(const std::vector<std::string>& words) {
    return Json{{"argv", words}, {"cwd", test_folder()}, {"terminal_id", h_.app().terminal_id()}};
  }
  DevComputerHarness h_;
};

// Showing the viewer is an extra: whether the app agrees or refuses, the exit status is 0 and the
// result is printed. Only the key that takes the place of `viewer` differs.
TEST_F(DevComputer, OpenAsksTheAppToShowTheViewerAndNeverPrintsIt) {
  const Json opened = {{"computer_id", "c1"},
                       {"name", "Linux desktop"},
                       {"state", "running"},
                       {"viewer", {{"computer_id", "c1"}, {"port", 41234}, {"token", "secret-viewer-token"}}}};
  // The caller's variables reach the app as they reach the host.
  const std::vector<std::string> caller = {"QUILLMORET_TERMINAL_ID=" + h_.app().terminal_id(),
                                           "QUILLMORET_WORKTREE_PATH=/srv/wt", "QUILLMORET_WORKSPACE_ID=ws-1"};
  // The app gets the params of the command itself with the viewer's fields laid flat beside them;
  // `name` comes from the result, since `viewer` has none.
  Json shown_params = params_of({"open"});
  shown_params.update(Json{{"worktree_path", "/srv/wt"},
                           {"workspace_id", "ws-1"},
                           {"action", "computer_open"},
                           {"computer_id", "c1"},
                           {"name", "Linux desktop"},
                           {"port", 41234},
                           {"token", "secret-viewer-token"}});
  // `answer` is the app's reply, `added` what the printed result gains from it.
  struct Case {
    Json answer;
    Json added;
  };
  const std::vector<Case> cases = {
      {app_ok({{"shown", true}}), {{"presentation", {{"shown", true}}}}},
      {app_refuses("No viewer on this Mac"), {{"presentation_error", "No viewer on this Mac"}}},
  };
  for (const auto& c : cases) {
    // Each run takes its reply from the queue, so it is filled again for every case.
    h_.host_answers({result(opened)});
    auto run = h_.run({"open"}, [&](const Json&) { return c.answer; }, caller);
    EXPECT_EQ(run.status, 0) << run.err;
    Json printed = opened;
    printed.erase("viewer");
    printed.update(c.added);
    EXPECT_EQ(run.out, pretty(printed));
    EXPECT_EQ(run.out.find("secret-viewer-token"), std::string::npos);
    ASSERT_EQ(run.controls.size(), 1u);
    Json control = run.controls[0];
    // `request_id` is left out of the comparison; all other keys must match.
    control.erase("request_id");
    EXPECT_EQ(control, shown_params);
  }

  // Missing viewer fields go to the app as null; a result without viewer is printed as it came.
  h_.host_answers({result({{"viewer", {{"port", 1}}}, {"state", "running"}})});
  auto run = h_.run({"open"}, [](const Json&) { return app_ok(true); });
  ASSERT_EQ(run.controls.size(), 1u);
  // The viewer here has only a port, and the result around it lacks an id and a name as well.
  for (const char* key : {"token", "computer_id", "name"}) EXPECT_TRUE(run.controls[0][key].is_null()) << key;
  // The app's result is copied under `presentation` whatever its JSON type, here a bare true.
  EXPECT_EQ(run.out, pretty({{"presentation", true}, {"state", "running"}}));
  h_.host_answers({result({{"state", "running"}, {"list", {1, 2}}})});
  run = h_.run({"status"}, no_app);
  EXPECT_EQ(run.out, pretty({{"state", "running"}, {"list", {1, 2}}}));
}

TEST_F(DevComputer, ParamsCarryTheCallerVariablesThatAreSet) {
  h_.host_answers({result({{"ok", true}})});
  const std::vector<std::string> all = {"QUILLMORET_WORKTREE_PATH=/srv/wt", "QUILLMORET_TERMINAL_ID=t-9",
                                        "QUILLMORET_WORKSPACE_ID=ws-2", "QUILLMORET_CHAT_RUN_ID=run-5"};
  // Empty and non-UTF-8 values count as unset.
  const std::vector<std::string> none = {"QUILLMORET_WORKTREE_PATH=", "QUILLMORET_CHAT_RUN_ID=r\xff",
                                         "QUILLMORET_WORKSPACE_ID="};
  auto run = h_.run({"screenshot", "--id", "c1"}, no_app, all);
  EXPECT_EQ(run.status, 0) << run.err;
  // This list names no terminal variable, and the params below have no `terminal_id`: a list given
  // to `run` takes the place of the harness's default variables.
  run = h_.run({"list"}, no_app, none);
  EXPECT_EQ(run.status, 0) << run.err;
  auto seen = h_.host_params();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], Json({{"argv", {"screenshot", "--id", "c1"}},
                           {"cwd", test_folder()},
                           {"worktree_path", "/srv/wt"},
                           {"terminal_id", "t-9"},
                           {"workspace_id", "ws-2"},
                           {"chat_run_id", "run-5"}}));
  // Unset variables leave their keys out altogether; they are not sent as null or as empty
  // strings.
  EXPECT_EQ(seen[1], Json({{"argv", {"list"}}, {"cwd", test_folder()}}));
}

TEST_F(DevComputer, AnErrorIsPrintedAfterDev) {
  h_.host_answers({host_error("Computer has stopped")});
  auto run = h_.run({"status", "--id", "c1"}, no_app);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "dev: Computer has stopped\n");
}

// Success needs `unlocked` to be true. Otherwise the exit status is 1 and stderr holds the app's
// message, a fixed sentence if it gave none, or the text of its refusal.
TEST_F(DevComputer, TheUnlockVerbAsksTheAppAndNeverTheHost) {
  struct Case {
    Json answer;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {app_ok({{"unlocked", true}, {"message", "Unlocked."}}), 0,
       pretty({{"unlocked", true}, {"message", "Unlocked."}}), ""},
      {app_ok({{"unlocked", false}, {"message", "No password is saved on this Mac."}}), 1, "",
       "dev: No password is saved on this Mac.\n"},
      {app_ok({{"unlocked", false}}), 1, "", "dev: Quillmoret did not unlock the screen\n"},
      {app_refuses("Unknown terminal action: computer_unlock"), 1, "",
       "dev: Unknown terminal action: computer_unlock\n"},
  };
  for (const auto& c : cases) {
    auto run = h_.run({"unlock"}, [&](const Json&) { return c.answer; });
    EXPECT_EQ(run.status, c.status) << c.answer.dump();
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
    ASSERT_EQ(run.controls.size(), 1u);
    EXPECT_EQ(run.controls[0]["action"], "computer_unlock");
    EXPECT_EQ(run.controls[0]["argv"], Json({"unlock"}));
  }
  // Checked once after the loop: the list grows over runs, so empty here means that no case
  // reached the host.
  EXPECT_TRUE(h_.host_params().empty());
}

// A locked answer asks the app once; when it does not unlock, its message
// joins the first answer, which is not sent again.
TEST_F(DevComputer, ALockedScreenTheAppCannotUnlock) {
  // A lock is recognised in two error texts, this one with "(locked)" and the one starting with
  // "screen_locked:". Other errors, such as "Computer has stopped", do not involve the app.
  const std::string pending = "Computer setup is pending (locked): The Mac's screen is locked";
  // The third form of a lock is a successful result whose setup stage is "locked".
  const Json locked = {{"computer_id", "c1"},
                       {"state", "setup"},
                       {"setup", {{"stage", "locked"}, {"message", "The screen is locked."}}}};
  // Builds the expected output of a locked result: the joined message and the added `unlock`
  // object, with the rest as the host sent it.
  auto locked_with = [&](const std::string& message, const Json& unlock) {
    Json out = locked;
    out["setup"]["message"] = message;
    out["unlock"] = unlock;
    return out;
  };
  struct Case {
    std::string name;
    Json host;
    Json app;
    int status;
    std::string out, err;
  };
  const Json no_password = {{"unlocked", false}, {"message", "No password is saved."}};
  // The exit status follows the first answer: errors stay 1 and results stay 0. The app's text is
  // joined with a line feed after an error and with a space inside a result. The separator stays
  // when there is no text, hence the blank line in "error, no message" and the trailing space in
  // "status, no message".
  const std::vector<Case> cases = {
      {"error, app without the action", host_error(pending), app_refuses("Unknown terminal action: computer_unlock"),
       1, "", "dev: " + pending + "\n" + kCannotUnlock + "\n"},
      {"error, app refusal", host_error("screen_locked: asleep"), app_refuses("The app is busy"), 1, "",
       "dev: screen_locked: asleep\nQuillmoret did not unlock the screen: The app is busy\n"},
      {"error, not unlocked", host_error(pending), app_ok(no_password), 1, "",
       "dev: " + pending + "\nNo password is saved.\n"},
      {"error, no message", host_error(pending), app_ok({{"unlocked", false}}), 1, "", "dev: " + pending + "\n\n"},
      {"status, not unlocked", result(locked), app_ok(no_password), 0,
       pretty(locked_with("The screen is locked. No password is saved.", no_password)), ""},
      {"status, no message", result(locked), app_ok({{"unlocked", false}}), 0,
       pretty(locked_with("The screen is locked. ", {{"unlocked", false}})), ""},
      {"status, app without the action", result(locked), app_refuses("Unknown terminal action: computer_unlock"), 0,
       pretty(locked_with("The screen is locked. " + kCannotUnlock, {{"unlocked", false}, {"message", kCannotUnlock}})),
       ""},
  };
  // Counts host commands over all cases, because `host_params` is not emptied between runs. One
  // more per case proves that the command was not sent again.
  size_t commands = 0;
  for (const auto& c : cases) {
    h_.host_answers({c.host});
    auto run = h_.run({"status", "--id", "c1"}, [&](const Json&) { return c.app; });
    EXPECT_EQ(run.status, c.status) << c.name;
    EXPECT_EQ(run.out, c.out) << c.name;
    EXPECT_EQ(run.err, c.err) << c.name;
    ASSERT_EQ(run.controls.size(), 1u) << c.name;
    Json control = run.controls[0];
    control.erase("request_id");
    // The unlock request carries the argv of the command that met the lock, not `unlock`.
    Json expected = params_of({"status", "--id", "c1"});
    expected["action"] = "computer_unlock";
    EXPECT_EQ(control, expected) << c.name;
    EXPECT_EQ(h_.host_params().size(), ++commands) << c.name;
  }
}

// After an unlock, status polls until the computer is no longer locked; the
// fresh status goes over the first answer, whose viewer stays (and is shown).
TEST_F(DevComputer, AnUnlockedScreenIsPolledAndMerged) {
  const Json viewer = {{"computer_id", "c1"}, {"port", 41000}, {"token", "tok"}};
  const Json first = {{"computer_id", "c1"},
                      {"name", "Mac"},
                      {"state", "setup"},
                      {"setup", {{"stage", "locked"}, {"message", "Locked."}}},
                      {"viewer", viewer}};
  const Json still = {{"computer_id", "c1"}, {"state", "setup"}, {"setup", {{"stage", "locked"}, {"message", "L"}}}};
  const Json running = {{"computer_id", "c1"}, {"state", "running"}, {"setup", nullptr}, {"generation", 4}};
  // The replies serve the open, a first poll that is still locked, and a second poll that ends the
  // wait.
  h_.host_answers({result(first), result(still), result(running)});
  auto run = h_.run({"open"}, [](const Json& p) {
    // The app is asked twice in this run, so the callback chooses its reply by action.
    if (p["action"] == "computer_unlock") return app_ok({{"unlocked", true}, {"message", "Unlocked with the saved password."}});
    return app_ok({{"shown", true}});
  });
  EXPECT_EQ(run.status, 0) << run.err;
  // `name` is only in the first answer and survives the merge, while the null `setup` of the later
  // status replaces the locked one. The viewer is taken out before printing.
  Json expected = running;
  expected["name"] = "Mac";
  expected["unlock"] = {{"unlocked", true}, {"message", "Unlocked with the saved password."}};
  expected["presentation"] = {{"shown", true}};
  EXPECT_EQ(run.out, pretty(expected));
  ASSERT_EQ(run.controls.size(), 2u);
  EXPECT_EQ(run.controls[0]["action"], "computer_unlock");
  EXPECT_EQ(run.controls[1]["action"], "computer_open");
  // The last status has no viewer, so token and port can only come from the first answer.
  EXPECT_EQ(run.controls[1]["token"], "tok");
  EXPECT_EQ(run.controls[1]["port"], 41000);
  auto seen = h_.host_params();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0]["argv"], Json({"open"}));
  // Polls use the id from the first answer and the status verb; `open` is not repeated.
  for (size_t i = 1; i < 3; ++i) {
    Json status = params_of({"status", "--id", "c1"});
    EXPECT_EQ(seen[i], status) << i;
  }
}

// A first answer that is an error has no computer id: the command itself is
// sent again, and an error after the unlock is the answer.
TEST_F(DevComputer, AnUnlockAfterALockedErrorSendsTheCommandAgain) {
  const std::string pending = "Computer setup is pending (locked): locked";
  h_.host_answers({host_error(pending), result({{"state", "running"}})});
  auto unlocked = [](const Json&) { return app_ok({{"unlocked", true}}); };
  auto run = h_.run({"screenshot"}, unlocked);
  EXPECT_EQ(run.status, 0) << run.err;
  // The app gave no message, so `unlock` is printed with a null one.
  EXPECT_EQ(run.out, pretty({{"state", "running"}, {"unlock", {{"unlocked", true}, {"message", nullptr}}}}));
  auto seen = h_.host_params();
  ASSERT_EQ(seen.size(), 2u);
  // The repeat has identical params, so the host sees the same command twice.
  EXPECT_EQ(seen[0], seen[1]);

  h_.host_answers({host_error(pending), host_error("Computer has stopped")});
  run = h_.run({"screenshot"}, unlocked);
  EXPECT_EQ(run.status, 1);
  // The first error is dropped: only the one after the unlock is printed.
  EXPECT_EQ(run.err, "dev: Computer has stopped\n");
  // Two commands of the first run and two of this one.
  EXPECT_EQ(h_.host_params().size(), 4u);
}

}  // namespace
}  // namespace qm::test
