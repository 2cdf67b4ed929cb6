// The system script's agent commands: every refusal before a request, the
// parameters each command sends, worktree-only create, and the waits.
#include <gtest/gtest.h>

#include "remote_dev_cli/system_script_support.h"

namespace qm::test {
namespace {

const std::string kSession = "11111111-2222-4333-8444-555555555555";
// An array with one scripted answer, because FakeApp takes a list of answers for each method. The
// answer object itself is kCapable[0], which the create-and-wait test puts inside a longer list.
const Json kCapable = {{{"result", {{"revision", 1}}}}};

// Runs each row against one shared app and expects status 2 with the exact error text. The app's
// record is read once after the loop, so a stray request from any row fails the test, though the
// failure does not say which row sent it.
TEST(SystemScriptAgent, WrongUseEndsWithTwoBeforeAnyRequest) {
  ScriptHome home;
  FakeApp& app = home.app("a");
  const std::string prompt_dir = home.file("");
  // The words are the arguments given to the script, and err is its whole error output, including
  // the final newline and the "try:" line where there is one.
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // Many rows hold a boundary or a precedence. For --timeout on create, 0 and 3601 sit just
  // outside 1 to 3600, and 0120 is refused for its leading zero although 120 is in range. Giving
  // both --prompt and --prompt-file must report the conflict, not a failed read of /x. A blank
  // prompt, label or message counts as missing.
  const std::vector<Case> cases = {
      {{"create", "a", "b", "c"}, "error: unknown argument: c\ntry: dev create --help\n"},
      {{"create", "--bogus"}, "error: unknown argument: --bogus\ntry: dev create --help\n"},
      {{"agent", "create", "x"}, "error: unknown argument: x\ntry: dev agent create --help\n"},
      {{"create", "--name", "a", "--branch", "b"}, "error: --name and --branch must match when both are provided\n"},
      {{"create", "a", "--name", "b"}, "error: positional name and --name must match\n"},
      {{"create", "a", "main", "--from", "dev"}, "error: positional base and --from must match\n"},
      {{"create", "--label", " "}, "error: --label requires a non-empty name\n"},
      {{"create", "--prompt", "a", "--prompt-file", "/x"}, "error: choose --prompt or --prompt-file, not both\n"},
      {{"create", "--model", "m"}, "error: --prompt or --prompt-file must contain a task\ntry: dev agent create --help\n"},
      {{"agent", "create", "--prompt", " \n"},
       "error: --prompt or --prompt-file must contain a task\ntry: dev agent create --help\n"},
      {{"agent", "create", "--prompt-file", home.file("nope")},
       "error: cannot read prompt file: No such file or directory\n"},
      {{"agent", "create", "--prompt", "p", "--timeout", "0120"},
       "error: --timeout must be an integer from 1 to 3600 seconds\n"},
      {{"agent", "create", "--prompt", "p", "--timeout", "3601"},
       "error: --timeout must be an integer from 1 to 3600 seconds\n"},
      {{"agent", "create", "--prompt", "p", "--timeout=0"}, "error: --timeout must be an integer from 1 to 3600 seconds\n"},
      {{"agent", "create", "--prompt", "p", "--run-mode", "yolo"},
       "error: --run-mode must be agent, agentAutoApprove, or plan\n"},
      {{"agent", "create", "--prompt", "p", "--surface", "side"}, "error: --surface must be editor, sidebar, or utility\n"},
      {{"agent", "create", "--prompt", "p", "--interface", "gui"}, "error: --interface must be chat or terminal\n"},
      {{"agent", "create", "--worktree", "../w", "--name", "x", "--prompt", "p"},
       "error: --worktree cannot be combined with name/from/mode\n"},
      {{"agent", "create", "--prompt", "p", "--request-id", "nope"}, "error: --request-id must be a UUID\n"},
      // task
      {{"agent", "task", "--prompt", "a", "b"}, "error: pass the prompt either positionally or with --prompt, not both\n"},
      {{"agent", "task", "a", "--prompt-file", "/x"}, "error: choose prompt or --prompt-file\n"},
      {{"agent", "submit", "--agent", "a", "--provider", "b", "x"},
       "error: --agent and --provider must match when both are provided\n"},
      {{"agent", "task", "--nope"}, "error: unknown flag: --nope\ntry: dev agent task --help\n"},
      {{"agent", "task"}, "error: a prompt is required\ntry: dev agent task --help\n"},
      {{"agent", "task", "--surface", "x", "go"}, "error: --surface must be editor, sidebar, or utility\n"},
      // session controls
      {{"agent", "status", "--session", "x"}, "error: --session must be a UUID\n"},
      {{"agent", "tail", "--session", kSession, "--lines", "0"}, "error: --lines must be an integer from 1 to 5000\n"},
      {{"agent", "tail", "--session", kSession, "--lines", "5001"}, "error: --lines must be an integer from 1 to 5000\n"},
      {{"agent", "status", "--session", kSession, "--clear"}, "error: --clear requires queue\n"},
      {{"agent", "queue", "--session", kSession, "--clear-queue"}, "error: --clear-queue requires interrupt\n"},
      {{"agent", "move", "--session", kSession}, "error: move requires --surface editor\n"},
      {{"agent", "status", "--session", kSession, "--delete", kSession}, "error: --delete requires queue\n"},
      {{"agent", "steer", "--session", kSession}, "error: steer requires --prompt\n"},
      {{"agent", "reveal", "extra"}, "error: unknown agent control argument: extra\n"},
      {{"agent", "launch-status", "--request-id", "x"}, "error: --request-id must be a UUID\n"},
      // send
      {{"agent", "send", "hello"}, "error: --to <agent> is required\ntry: dev agent send --help\n"},
      {{"agent", "send", "--to", "x", "--mode", "now", "hi"}, "error: --mode must be auto, queue, steer, or interrupt\n"},
      {{"agent", "message", "--to", "x", "--loud"}, "error: unknown flag: --loud\ntry: dev agent send --help\n"},
      {{"agent", "send", "--to", "x", "hello", "--stdin"}, "error: give the message once: as text, --stdin, or --message-file\n"},
      {{"agent", "send", "--to", "x", "--stdin", "--message-file", "/x"},
       "error: give the message once: as text, --stdin, or --message-file\n"},
      {{"agent", "send", "--to", "x", " "}, "error: the message is empty\n"},
      {{"agent", "send", "--to", "x"}, "error: the message is empty\n"},
      {{"agent", "send", "--to", "x", "--message-file", home.file("nope")},
       "error: cannot read message file: No such file or directory\n"},
      // wait
      {{"agent", "wait"}, "error: dev agent wait needs --session <uuid> and a --timeout from 1 to 86400 seconds\n"},
      {{"agent", "wait", "--session", kSession, "--timeout", "86401"},
       "error: dev agent wait needs --session <uuid> and a --timeout from 1 to 86400 seconds\n"},
      {{"agent", "wait", "--session", kSession, "now"}, "error: unknown agent wait argument: now\n"},
      // rename
      {{"agent", "rename", "--worktree"}, "error: --worktree requires a value\n"},
      {{"rename", "--terminal"}, "error: --terminal requires a value\n"},
      {{"rename", "--workspace-id"}, "error: --workspace requires a value\n"},
      {{"rename", "--worktree="}, "error: --worktree requires a non-empty value\n"},
      {{"rename", "--terminal", " ", "x"}, "error: --terminal requires a non-empty value\n"},
      {{"rename", "--worktree", "/w", "--terminal", "1", "x"}, "error: --worktree and --terminal are mutually exclusive\n"},
      {{"rename", "--workspace", "ws", "x"}, "error: --workspace requires --worktree or --terminal\n"},
      {{"rename", "x", "--clear"}, "error: a display name cannot be combined with --clear\n"},
      {{"agent", "rename"}, "error: a display name is required (or pass --clear)\ntry: dev agent rename --help\n"},
      {{"rename", "--bold", "x"}, "error: unknown dev agent rename option: --bold\ntry: dev agent rename --help\n"},
      // label
      {{"label", "paint"}, "error: unknown label command: paint\ntry: dev label --help\n"},
      {{"label", "list", "x"}, "error: list does not accept a label name\n"},
      {{"label", "unassign", "x"}, "error: unassign does not accept a label name\n"},
      {{"label", "create"}, "error: create requires a label name or ID\n"},
      {{"label", "create", " "}, "error: create requires a label name or ID\n"},
      {{"label", "create", "a", "--name", "b"}, "error: --name needs a non-empty name and label edit\n"},
      {{"label", "edit", "a", "--name", ""}, "error: --name needs a non-empty name and label edit\n"},
      {{"label", "assign", "a", "--color", "red"}, "error: --color requires create/edit\n"},
      {{"label", "create", "a", "--color", "red"}, "error: invalid color; see dev label --help\n"},
      {{"label", "create", "a", "--worktree", "/w"}, "error: --worktree requires assign/unassign\n"},
      {{"label", "assign", "a", "--worktree", ""}, "error: empty --worktree path\n"},
      {{"label", "assign", "a", "b"}, "error: unknown label argument: b\n"},
      {{"label", "list", "--tag"}, "error: unknown label argument: --tag\n"},
  };
  // The script is pointed at a live app on purpose: a command that wrongly got past its checks
  // would then leave a request that the test can see.
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  for (const auto& c : cases) {
    // Each row starts the script anew, so no parser state carries over from one row to the next.
    auto run = home.run(c.words, env);
    EXPECT_EQ(run.status, 2) << words_text(c.words) << "\n" << run.err;
    // The comparison is exact, so a second message or a changed help hint fails as well as a wrong
    // first line.
    EXPECT_EQ(run.err, c.err) << words_text(c.words);
  }
  EXPECT_TRUE(app.requests().empty());
  // A value option at the end: the shell's own error, status 1.
  auto run = home.run({"agent", "status", "--session"}, env);
  // This is the one misuse here that does not end with 2, because the script's own usage reporting
  // is not what stops it.
  EXPECT_EQ(run.status, 1);
  // Only part of the text is matched, since the shell puts its own prefix, such as the script's
  // name, before the message.
  EXPECT_NE(run.err.find("--session needs a UUID"), std::string::npos) << run.err;
  EXPECT_TRUE(app.requests().empty());
}

// Runs each command, then compares the last recorded request with the full expected parameters.
// The rows also fix which words are aliases, such as submit for task, and when create turns into
// an agent launch: with a prompt it sends agent.create, without one worktree.create.
TEST(SystemScriptAgent, EachCommandSendsItsParameters) {
  ScriptHome home;
  // Revision 1 lets the capability check pass, so the launching commands go on to their real
  // request. Methods with no answer listed here must still succeed by FakeApp's default, as their
  // rows expect status 0.
  FakeApp& app = home.app("a", {{"agent.session.control", kCapable}, {"agent.create", {{{"result", {{"queued", true}}}}}}});
  const std::string prompt_file = home.file("prompt.txt");
  // The text has quotes, a command substitution and a final newline. It must arrive byte for byte:
  // a shell evaluation would drop $(true), and reading the file through a plain command
  // substitution would strip the last newline.
  write_text(prompt_file, "Fix it\n\"now\" $(true)\n");
  // The script is expected to report this directory as its cwd when the command names none.
  const std::string here = home.path();
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket(), "QUILLMORET_TERMINAL_ID=t-1"};
  // Lower case and without braces, which is the form the app must receive. The launch-status row
  // passes the same id in upper case inside braces and still expects this value.
  const std::string rid = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  struct Case {
    std::vector<std::string> words;
    std::string method;
    Json params;  // exact, context included
  };
  // The context the script adds to a request: the terminal from the environment and the working
  // directory.
  const Json ctx = {{"terminal_id", "t-1"}, {"cwd", here}};
  // Takes its argument by value, so it returns a new object with the context merged in. For
  // example, a lone name "0123" becomes name, terminal_id and cwd. The context wins over an equal
  // key, which is why the row with its own --cwd spells out its parameters without this helper.
  auto with = [&](Json p) {
    for (const auto& [k, v] : ctx.items()) p[k] = v;
    return p;
  };
  // Types matter as much as values. Names and branches that look like numbers or booleans stay
  // strings: "0123", "00042", "007", model "4" and agent "true". Only --lines and --terminal
  // become numbers, such as 12 and 123. Defaults are part of the contract too: status sends 80
  // lines, an empty surface and both clear flags as false. After a bare -- the rest is text, even
  // when it looks like a flag.
  const std::vector<Case> cases = {
      {{"create"}, "worktree.create", with(Json::object())},
      {{"create", "fix", "main", "--label", "Reviews", "--repo", "/"}, "worktree.create",
       with({{"name", "fix"}, {"from_branch", "main"}, {"label", "Reviews"}, {"repo_url", "/"}})},
      {{"create", "0123", "--from-local"}, "worktree.create", with({{"name", "0123"}})},
      {{"create", "--prompt-file", prompt_file, "--request-id", rid, "--from", "00042", "--model", "4",
        "--from-origin", "--surface=sidebar", "--interface", "chat", "--run-mode", "plan", "--focus",
        "--report-to", "parent"},
       "agent.create",
       with({{"focus", true}, {"prompt", "Fix it\n\"now\" $(true)\n"}, {"model", "4"}, {"from_branch", "00042"},
             {"from_origin", true}, {"run_mode", "plan"}, {"surface", "sidebar"}, {"interface", "chat"},
             {"request_id", rid}, {"report_to", "parent"}})},
      {{"agent", "create", "--prompt", "go", "--worktree", "/", "--request-id", rid, "--agent", "true"}, "agent.create",
       with({{"prompt", "go"}, {"agent", "true"}, {"target_worktree_path", "/"}, {"from_origin", false},
             {"surface", "editor"}, {"request_id", rid}})},
      {{"agent", "task", "--session", kSession, "keep", "going"}, "agent.task.submit",
       with({{"prompt", "keep going"}, {"session_id", kSession}})},
      {{"agent", "submit", "--provider", "p", "--agent", "p", "--cwd", "/", "--worktree-path", "/", "--", "--x", "y"},
       "agent.task.submit",
       // A cwd of its own: no origin inheritance.
       {{"prompt", "--x y"}, {"agent", "p"}, {"provider", "p"}, {"cwd", "/"}, {"worktree_path", "/"},
        {"terminal_id", "t-1"}, {"inherit_origin", false}}},
      {{"agent", "status", "--session", kSession}, "agent.session.control",
       with({{"action", "status"}, {"session_id", kSession}, {"lines", 80}, {"surface", ""}, {"clear", false},
             {"clear_queue", false}})},
      {{"agent", "queue", "--session=" + kSession, "--clear", "--delete", rid, "--lines", "12"}, "agent.session.control",
       with({{"action", "queue"}, {"session_id", kSession}, {"lines", 12}, {"surface", ""}, {"clear", true},
             {"clear_queue", false}, {"delete_id", rid}})},
      {{"agent", "steer", "--session", kSession, "--prompt", "left", "--focus"}, "agent.session.control",
       with({{"focus", true}, {"action", "steer"}, {"session_id", kSession}, {"lines", 80}, {"surface", ""},
             {"clear", false}, {"clear_queue", false}, {"prompt", "left"}})},
      {{"agent", "launch-status", "--request-id", "{AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE}"}, "agent.launch.status",
       with({{"request_id", rid}})},
      {{"agent", "rename", "--terminal", "123", "Build", "watcher"}, "agent.rename",
       with({{"clear", false}, {"target_terminal_id", 123}, {"display_name", "Build watcher"}})},
      {{"rename", "--workspace", "ws", "--worktree", "/", "--clear"}, "agent.rename",
       with({{"clear", true}, {"target_worktree_path", "/"}, {"target_workspace_id", "ws"}})},
      {{"rename", "--", "--clear"}, "agent.rename", with({{"clear", false}, {"display_name", "--clear"}})},
      {{"label"}, "label.control", with({{"action", "list"}})},
      {{"label", "--repo", "/"}, "label.control", with({{"action", "list"}, {"repo_url", "/"}})},
      {{"label", "assign", "feature-a"}, "label.control", with({{"action", "assign"}, {"label", "feature-a"}})},
      {{"label", "unassign", "--worktree", "/", "--worktree", "/tmp"}, "label.control",
       with({{"action", "unassign"}, {"worktree_paths", {"/", "/tmp"}}})},
      {{"label", "rename", "007", "--name", "Bond", "--color", "none"}, "label.control",
       with({{"action", "edit"}, {"label", "007"}, {"name", "Bond"}, {"color", "none"}})},
  };
  for (const auto& c : cases) {
    // Drops the requests of the row before, so the call counts below belong to this row alone.
    app.forget();
    auto run = home.run(c.words, env);
    EXPECT_EQ(run.status, 0) << words_text(c.words) << "\n" << run.err;
    auto calls = app.calls();
    // Stops the test here, because back() on an empty list is not valid.
    ASSERT_FALSE(calls.empty()) << words_text(c.words);
    // These two methods start work in an agent, so they must be preceded by a capability check. A
    // new row for either of them gets the stricter two-call expectation without further changes.
    const bool checked = c.method == "agent.create" || c.method == "agent.task.submit";
    if (checked) {
      // The capability check goes first, with nothing but its action.
      ASSERT_EQ(calls.size(), 2u) << words_text(c.words);
      EXPECT_EQ(calls[0]["method"], "agent.session.control");
      // The extra parentheses keep the commas inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(calls[0]["params"], (Json{{"action", "capabilities"}}));
    } else {
      // Other commands go straight to their request. An added check or a retry would show up here
      // as a second call.
      ASSERT_EQ(calls.size(), 1u) << words_text(c.words);
    }
    EXPECT_EQ(calls.back()["method"], c.method) << words_text(c.words);
    // Whole objects are compared, so an extra or missing field fails too, and a number does not
    // equal a string with the same digits.
    EXPECT_EQ(calls.back()["params"], c.params) << words_text(c.words);
  }
  // A new launch gets a fresh request id.
  app.forget();
  // No --request-id is given, so the script has to make one. ASSERT guards the next line, which
  // reads the last call.
  ASSERT_EQ(home.run({"agent", "create", "--prompt", "p"}, env).status, 0);
  EXPECT_TRUE(is_valid_uuid(app.calls().back()["params"]["request_id"].get<std::string>()));

  // agent send: text, file or stdin, a fresh message id.
  struct Send {
    // These words include the agent subcommand, so both the send and message spellings are
    // covered.
    std::vector<std::string> words;
    // What the script gets on standard input. It is empty except in the --stdin row.
    std::string input;
    std::string text;
  };
  // The same text rules hold for each source: separate words are joined with single spaces, while
  // file and stdin text keep their final newline. In the second row --stdin comes after the bare
  // --, so it is the message itself and standard input is not used.
  const std::vector<Send> sends = {
      {{"agent", "send", "--to", "mac/fixer", "hello", "there"}, "", "hello there"},
      {{"agent", "message", "--to=mac/fixer", "--", "--stdin"}, "", "--stdin"},
      {{"agent", "send", "--to", "mac/fixer", "--message-file", prompt_file}, "", "Fix it\n\"now\" $(true)\n"},
      {{"agent", "send", "--to", "mac/fixer", "--stdin", "--mode", "interrupt"}, "from\nstdin\n", "from\nstdin\n"},
  };
  for (const auto& s : sends) {
    app.forget();
    auto run = home.run(s.words, env, s.input);
    EXPECT_EQ(run.status, 0) << words_text(s.words) << run.err;
    auto calls = app.calls();
    // Unlike create and task, sending a message makes no capability check first, so there is
    // exactly one call.
    ASSERT_EQ(calls.size(), 1u);
    const Json& p = calls[0]["params"];
    EXPECT_EQ(calls[0]["method"], "agent.message");
    EXPECT_EQ(p["to"], "mac/fixer");
    EXPECT_EQ(p["text"], s.text);
    // The expected mode is worked out from the row: a last word of "interrupt" means that mode,
    // anything else the default "auto". A row that uses another mode, or puts --mode earlier,
    // needs this line changed as well.
    EXPECT_EQ(p["mode"], s.words.back() == "interrupt" ? "interrupt" : "auto");
    EXPECT_TRUE(is_valid_uuid(p["message_id"].get<std::string>()));
  }
}

// Shows that the listing commands ask for capabilities first and stop there when the answer is not
// good enough.
TEST(SystemScriptAgent, CapabilityCheckStopsOldApps) {
  ScriptHome home;
  // The three answers are used in order, one for each run below: a revision that is too low, an
  // error answer, and a connection closed without an answer. Reordering either list breaks the
  // pairing.
  FakeApp& app = home.app("a", {{"agent.session.control",
                                 {{{"result", {{"revision", 0}}}}, {{"error", {{"message", "no"}, {"code", 1}}}},
                                  {{"close", true}}}}});
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  const std::string old_app =
      "error: the running app does not support this agent CLI. Rebuild/update and relaunch Quillmoret before "
      "launching workers.\n";
  // Three spellings of the listing command, so each one is also seen to go through the check.
  for (const auto& words : std::vector<std::vector<std::string>>{{"agents"}, {"agent", "list"}, {"agent"}}) {
    auto run = home.run(words, env);
    EXPECT_EQ(run.status, 1);
    // Only the third run has the single word "agent", and it meets the closed connection. That is
    // reported as a transport failure, while a low revision and an error answer both lead to the
    // advice to update.
    const std::string expected = words.size() == 1 && words[0] == "agent"
                                     ? "error: agent.session.control: connection closed before a complete response\n"
                                     : old_app;
    EXPECT_EQ(run.err, expected) << words_text(words);
  }
  // No other method may appear, which proves that nothing was listed or launched after the failed
  // check.
  for (const auto& c : app.calls()) EXPECT_EQ(c["method"], "agent.session.control");
}

// A wait is made of repeated requests within one overall limit. The two runs share one list of
// answers, so the second run depends on how many the first one used.
TEST(SystemScriptAgent, WaitChunksAndEndsWith124WhenTheAgentKeepsWorking) {
  ScriptHome home;
  // With a limit of 2 seconds, the first two answers take 1 second each and use it up. That leaves
  // the third, settled answer for the second run. Shorter delays would let the first run reach it
  // and end with 0.
  FakeApp& app = home.app("a", {{"agent.session.control",
                                 {{{"delay", 1}, {"result", {{"settled", false}, {"status", "running"}}}},
                                  {{"delay", 1}, {"result", {{"settled", false}, {"status", "running"}}}},
                                  {{"result", {{"settled", true}, {"status", "idle"}}}},
                                  {{"delay", 30}, {"result", {{"settled", false}}}}}}});
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  auto run = home.run({"agent", "wait", "--session", kSession, "--timeout", "2"}, env);
  // The same status the timeout command uses, so callers can tell a wait that ran out from a
  // request that failed, which gives 1.
  EXPECT_EQ(run.status, 124) << run.err;
  // The last known state is still printed when time runs out, and only once, although more than
  // one unsettled answer came in.
  EXPECT_EQ(run.out, "{\n  \"settled\": false,\n  \"status\": \"running\"\n}\n");
  EXPECT_EQ(run.err, "error: the agent was still working after 2 seconds; it keeps running\n");
  auto calls = app.calls();
  ASSERT_GE(calls.size(), 1u);
  EXPECT_EQ(calls[0]["params"]["action"], "wait");
  EXPECT_EQ(calls[0]["params"]["session_id"], kSession);
  EXPECT_EQ(calls[0]["params"]["timeout"], 2);
  // No single request may ask for more than the whole limit, or the app could hold the script past
  // its deadline.
  for (const auto& c : calls) EXPECT_LE(c["params"]["timeout"].get<int>(), 2);
  // The next answer settles: printed, status 0.
  run = home.run({"agent", "wait", "--session-id=" + kSession}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"settled\": true,\n  \"status\": \"idle\"\n}\n");
  // Without --timeout the request asks for 45 seconds. The shorter limits in these tests, 2 and
  // 30, are sent as they are.
  EXPECT_EQ(app.calls().back()["params"]["timeout"], 45);
}

// Each run must end at its first bad answer. If the first run tried again, it would take the error
// meant for the second run and print the wrong message.
TEST(SystemScriptAgent, WaitStopsOnAFailedRequestOrAnErrorAnswer) {
  ScriptHome home;
  FakeApp& app = home.app("a", {{"agent.session.control",
                                 {{{"close", true}}, {{"error", {{"message", "Unknown session"}, {"code", 3}}}}}}});
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  auto run = home.run({"agent", "wait", "--session", kSession}, env);
  EXPECT_EQ(run.status, 1);
  // A lost connection names the method, because there is no answer to quote.
  EXPECT_EQ(run.err, "error: agent.session.control: connection closed before a complete response\n");
  run = home.run({"agent", "wait", "--session", kSession}, env);
  EXPECT_EQ(run.status, 1);
  // An error answer is shown as its message with the code in brackets, without the method name.
  EXPECT_EQ(run.err, "error: Unknown session (code 3)\n");
}

TEST(SystemScriptAgent, CreateWaitPrintsTheLaunchThenWaits) {
  ScriptHome home;
  // The capability check and the wait use the same method, so they draw from one list: check, wait
  // answer, then the check of the second run. The launch answers are in a list of their own, first
  // with a session and then queued.
  FakeApp& app = home.app("a", {{"agent.session.control", {kCapable[0], {{"result", {{"settled", true}}}}, kCapable[0]}},
                                {"agent.create",
                                 {{{"result", {{"session_id", kSession}}}}, {{"result", {{"queued", true}}}}}}});
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  // --wait-timeout turns waiting on by itself; --wait is not given.
  auto run = home.run({"agent", "create", "--prompt", "p", "--wait-timeout", "30"}, env);
  EXPECT_EQ(run.status, 0) << run.err;
  // Standard output holds two JSON documents one after the other, the launch and then the settled
  // state, so a reader must not parse it as one.
  EXPECT_EQ(run.out, "{\n  \"session_id\": \"" + kSession + "\"\n}\n{\n  \"settled\": true\n}\n");
  auto calls = app.calls();
  // The calls are the capability check, the launch and the wait, in that order, so index 2 is the
  // wait.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2]["params"]["timeout"], 30);
  // The session comes from the launch answer, as the command line names none.
  EXPECT_EQ(calls[2]["params"]["session_id"], kSession);
  // Queued: nothing to wait for.
  run = home.run({"agent", "create", "--prompt", "p", "--wait"}, env);
  EXPECT_EQ(run.status, 1);
  // The launch answer is printed before the failure is reported, so the caller still learns that
  // the work was accepted and queued.
  EXPECT_EQ(run.out, "{\n  \"queued\": true\n}\n");
  EXPECT_EQ(run.err, "error: the launch returned no session to wait for (queued until the Mac reconnects?)\n");
}

// No app is started and no socket is given, so these runs show that help works without a running
// app.
TEST(SystemScriptAgent, Helps) {
  ScriptHome home;
  struct Case {
    std::vector<std::string> words;
    // Only the beginning of the help is fixed, so text further down can change without touching
    // this table.
    std::string start;
  };
  // Shared by four rows, because ls and status have no page of their own here and show the general
  // agent help.
  const std::string agent_help = "usage: dev agent <subcommand> [flags]\n       dev help agent [subcommand]\n";
  const std::vector<Case> cases = {
      {{"create", "--help"}, "usage: dev create [<name> [<from_branch>]] [flags]\n       dev create --prompt \"<text>\" "
                             "[flags]\n       dev create --prompt-file <path> [flags]\n       dev agent create --prompt "
                             "\"<text>\" [flags]\n       dev agent create --prompt-file <path> [flags]\n"},
      {{"agent", "--help"}, agent_help},
      {{"agent", "ls", "-h"}, agent_help},
      {{"help", "agent"}, agent_help},
      {{"agent", "status", "help"}, agent_help},
      {{"agent", "send", "--help"}, "usage: dev agent send --to <agent> [--mode auto|queue|steer|interrupt] "
                                    "<message...>\n       dev agent send --to <agent> --stdin | --message-file <path>\n"},
      {{"agent", "wait", "-h"}, "usage: dev agent wait --session <uuid> [--timeout <seconds>]\n"},
      {{"rename", "--help"}, "usage: dev agent rename [--workspace <id>] [--worktree <path> | --terminal <id>] "
                             "<display-name>\n       dev agent rename [--workspace <id>] [--worktree <path> | "
                             "--terminal <id>] --clear\n"},
      {{"label", "help"}, "usage: dev label [list] [--repo <path>]\n"},
      {{"agent", "task", "--help"}, "usage: dev agent task"},
  };
  for (const auto& c : cases) {
    auto run = home.run(c.words);
    EXPECT_EQ(run.status, 0) << words_text(c.words) << run.err;
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // output begins with the expected text.
    EXPECT_EQ(run.out.rfind(c.start, 0), 0u) << words_text(c.words) << "\n" << run.out;
  }
  auto run = home.run({"agent", "tail", "--help"});
  // The line sits in the middle of the output, so it is searched for. Its leading newline makes
  // sure it starts a line.
  EXPECT_NE(run.out.find("\nusage: dev agent tail --session <uuid> [--lines N] [--focus]\nlaunch-status uses "
                         "--request-id; move uses --surface editor.\n"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::test
