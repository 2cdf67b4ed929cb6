// The system script's frame: choosing an app instance, the hand-over to a
// remote server's own dev, parameters, the response checks, the printers,
// the self-refresh, the helper program's compiled form and the general help.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote_dev_cli/system_script_support.h"

namespace qm::test {
namespace {

// Runs the staged bash script as a child process against fake apps on sockets in a temporary HOME,
// and compares exit status, stdout and stderr with exact expected text. Each test builds its own
// ScriptHome, scripts the answers of its fake apps per method, runs command lines, then reads the
// apps' logs to see which requests were sent. Scripted answers are used up in order, so in tests
// with answer lists the order of the runs is part of the test. Statuses recur across the tests: 4
// when no app instance can be chosen, 2 for mistakes in the words given, 1 when a request fails.
const Json kAsk = Json::object();

// Goes through the sources of an instance one at a time: transport, empty registry, dead entries,
// several live apps, then a primary. Registry files written along the way stay there, so the later
// steps also run with the stale and the broken entry present.
TEST(SystemScript, ChoosesTheInstanceByEachRuleWithItsStatusAndLines) {
  ScriptHome home;
  // A transport set and no --instance: every request goes through it.
  const std::string transport = home.file("transport");
  write_text(transport,
             "#!/bin/sh\ncat > \"$0.in\"\necho \"$QUILLMORET_DEV_RPC_TIMEOUT $1\" > \"$0.args\"\n"
             "echo '{\"id\":\"x\",\"ok\":true,\"result\":{\"via\":\"transport\"}}'\n",
             0700);
  auto run = home.run({"ping"}, {"QUILLMORET_DEV_RPC_TRANSPORT=" + transport});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"via\": \"transport\"\n}\n");
  // The 5 is the value the script put into QUILLMORET_DEV_RPC_TIMEOUT for a ping, and
  // dev-rpc-stdio is the first argument it passed.
  EXPECT_EQ(slurp(transport + ".args"), "5 dev-rpc-stdio\n");
  auto sent = parse_json_strict(slurp(transport + ".in"));
  ASSERT_TRUE(sent);
  // The ping command is sent as the method instance.info. That is why the fake apps script answers
  // for instance.info, and why FakeApp::calls() still counts these commands although it drops
  // requests with the method ping.
  EXPECT_EQ((*sent)["method"], "instance.info");
  EXPECT_TRUE(is_valid_uuid((*sent)["id"].get<std::string>()));
  // A transport that fails has said why; the script adds nothing.
  write_text(transport, "#!/bin/sh\necho 'dev: no daemon' >&2\nexit 1\n", 0700);
  run = home.run({"ping"}, {"QUILLMORET_DEV_RPC_TRANSPORT=" + transport});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dev: no daemon\n");
  EXPECT_EQ(run.out, "");

  // Nothing registered.
  run = home.run({"ping"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "error: no running Quillmoret.dev instances found\nhint: open the app, then retry\n");
  // The HOME has no .quillmoret/bin/dev at this point, so a remote session has nothing to hand
  // over to and gets its own message instead of the advice to open the app.
  run = home.run({"ping"}, {"QUILLMORET_REMOTE=1"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err,
            "error: this terminal belongs to a remote Quillmoret session; dev cannot reach the Mac that owns it from "
            "here\nhint: reconnect from that Mac and open a new remote terminal, which puts the server's dev on PATH\n");

  // A stale entry only.
  write_text(home.registry() + "/stale.json",
             R"({"pid":7,"version":"1","bundle_path":"/x","socket":")" + home.file("gone.sock") + R"(","started_at":""})");
  // A registry file that isn't JSON must not stop the scan or show up in the output. The message
  // below is the one for entries that don't respond, which differs from the one for an empty
  // registry.
  write_text(home.registry() + "/broken.json", "{not json");
  run = home.run({"ping"});
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.err, "error: no responsive Quillmoret.dev instance (registry stale?)\n");

  // The pids are fixed so that the cases can name them. The single scripted answer has to serve
  // more than one call, because this app is asked twice before the test ends.
  FakeApp& a = home.app("a", {{"instance.info", {{{"result", {{"name", "a"}}}}}}}, "201", "/Apps/First.app");
  FakeApp& b = home.app("b", {{"instance.info", {{{"result", {{"name", "b"}}}}}}}, "202", "/Apps/Second.app");
  // Running but absent from the registry: with registered set to false, the app gets no --registry
  // argument. Only its socket path can lead to it, so a reply naming "loose" proves which route
  // was taken.
  FakeApp& loose = home.app("loose", {{"instance.info", {{{"result", {{"name", "loose"}}}}}}}, "203", "/x", false);
  // One command line with its additional environment, and the exact status and output it must
  // give.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::string err;
  };
  // Expected wherever both registered apps are alive and nothing in the words or the environment
  // settles the choice between them.
  const std::string multiple =
      "error: multiple Quillmoret.dev instances running; pass --instance <pid>\ntry: dev instances\n";
  // A pid has to match in full: 20 begins both 201 and 202 yet matches neither. A piece of the
  // bundle path is enough, so First finds /Apps/First.app. The value it's comes back quoted for
  // the shell. An empty socket path, or one where nobody listens, falls back to the registry and
  // so to the error about several instances.
  const std::vector<Case> cases = {
      {{"ping"}, {}, 4, "", multiple},
      {{"--instance", "202", "ping"}, {}, 0, "{\n  \"name\": \"b\"\n}\n", ""},
      {{"--instance=First", "ping"}, {}, 0, "{\n  \"name\": \"a\"\n}\n", ""},
      {{"--instance", "20", "ping"}, {}, 4, "", "error: no live instance matches --instance 20\n"},
      {{"--instance", "it's", "ping"}, {}, 4, "", "error: no live instance matches --instance 'it'\\''s'\n"},
      {{"--instance"}, {}, 2, "", "error: --instance requires a value\n"},
      // The caller's own app wins over the registry, unless it is the daemon's socket.
      {{"ping"}, {"QUILLMORET_SOCKET_PATH=" + loose.socket()}, 0, "{\n  \"name\": \"loose\"\n}\n", ""},
      {{"ping"}, {"QUILLMORET_SOCKET_PATH=" + loose.socket(), "QUILLMORET_DAEMON_SOCKET_PATH=" + loose.socket()}, 4,
       "", multiple},
      {{"ping"}, {"QUILLMORET_SOCKET_PATH="}, 4, "", multiple},
      {{"ping"}, {"QUILLMORET_SOCKET_PATH=" + home.file("gone.sock")}, 4, "", multiple},
      // --instance ignores the transport and the caller's socket.
      {{"--instance", "201", "ping"}, {"QUILLMORET_DEV_RPC_TRANSPORT=" + transport}, 0, "{\n  \"name\": \"a\"\n}\n", ""},
  };
  for (const auto& c : cases) {
    run = home.run(c.words, c.env);
    EXPECT_EQ(run.status, c.status) << words_text(c.words) << "\n" << run.err;
    EXPECT_EQ(run.out, c.out) << words_text(c.words);
    EXPECT_EQ(run.err, c.err) << words_text(c.words);
  }
  // With a primary, it is the one.
  write_text(home.registry() + "/primary.json", R"({"pid":202})");
  // The primary file holds only a pid, 202, which is the pid of b. The same command without it
  // ended in the error about several instances.
  run = home.run({"ping"});
  EXPECT_EQ(run.out, "{\n  \"name\": \"b\"\n}\n") << run.err;
  // The registry listing needs no live app.
  run = home.run({"instances"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("pid  version  bundle_path"), std::string::npos) << run.out;
  // Columns are padded to their widest cell and parted by two spaces. Here 0.9.61 has six
  // characters under the seven of "version", so one space of padding and two of gap make three.
  EXPECT_NE(run.out.find("201  0.9.61   /Apps/First.app "), std::string::npos) << run.out;
  // Two calls each: a answered --instance=First and --instance 201, b answered --instance 202 and
  // the primary run. The failed choices and the listing therefore sent nothing beyond liveness
  // pings.
  EXPECT_EQ(a.calls().size() + b.calls().size(), 4u);
  // Only the run with the app's socket path alone reached it. When the same path was also given as
  // the daemon's socket, no command was sent there.
  EXPECT_EQ(loose.calls().size(), 1u);
}

// An empty registry is a normal result for the listing, with status 0 and a line on stdout. The
// ping command ends with 4 in the same situation.
TEST(SystemScript, InstancesWithAnEmptyRegistry) {
  ScriptHome home;
  auto run = home.run({"instances"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "(no running instances)\n");
}

TEST(SystemScript, RemoteSessionsHandOverToTheServersOwnDev) {
  ScriptHome home;
  const std::string managed_dir = home.path() + "/.quillmoret/bin";
  ASSERT_EQ(::system(("mkdir -p '" + managed_dir + "'").c_str()), 0);
  // Prints each argument on its own line, which shows word boundaries, and ends with 3, a status
  // the script's own failures in these tests don't use.
  write_text(managed_dir + "/dev", "#!/bin/sh\nprintf '%s\\n' \"managed\" \"$@\"\nexit 3\n", 0700);
  auto run = home.run({"--json", "agent", "send", "a b"}, {"QUILLMORET_REMOTE=1"});
  EXPECT_EQ(run.status, 3);
  // The words arrive unchanged and in order: the global flag --json is passed on as well, and "a
  // b" is still one argument.
  EXPECT_EQ(run.out, "managed\n--json\nagent\nsend\na b\n");
  // Not with a transport, nor --instance, nor outside a remote session.
  for (const auto& [words, env] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"ping"}, {"QUILLMORET_REMOTE=1", "QUILLMORET_DEV_RPC_TRANSPORT=/bin/false"}},
           {{"--instance", "1", "ping"}, {"QUILLMORET_REMOTE=1"}},
           {{"ping"}, {}},
       }) {
    // These runs fail or find no app, each in its own way. What matters is that stdout lacks
    // "managed" and the status isn't 3, although the server's dev is still in place.
    run = home.run(words, env);
    EXPECT_EQ(run.out, "") << words_text(words);
    EXPECT_NE(run.status, 3) << words_text(words);
  }
  // An app started from the remote shell answers on its socket: it stays.
  FakeApp& app = home.app("own", {{"instance.info", {{{"result", "mine"}}}}}, "", "/x", false);
  // The app isn't registered, so the socket path alone keeps the command here. The result is a
  // JSON string, hence the quotes in the output.
  run = home.run({"ping"}, {"QUILLMORET_REMOTE=1", "QUILLMORET_SOCKET_PATH=" + app.socket()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "\"mine\"\n");
}

// Checks how key=value words become JSON parameters and which members the environment adds to
// them, first for the caller's own app, then for a different one.
TEST(SystemScript, ParametersFromPairsAndContext) {
  ScriptHome home;
  FakeApp& app = home.app("a");
  // Starts without a registry entry, so --instance 777 can't find it until the test writes one by
  // hand further down. kAsk scripts no answers for it.
  FakeApp& other = home.app("b", kAsk, "777", "/Apps/Other.app", false);
  const std::string body = home.file("body.txt");
  // Quotes, a line break and a command substitution: if the script ever let the shell evaluate the
  // content, the parameter would no longer equal the file.
  write_text(body, "line one\n\"quoted\" $(echo no)\n");
  // The identity of a caller inside app a. The chat run ID is set but empty, and no expected
  // result below holds a member for it: an empty variable adds nothing.
  const std::vector<std::string> context = {
      "QUILLMORET_SOCKET_PATH=" + app.socket(), "QUILLMORET_WORKSPACE_ID=ws-1", "QUILLMORET_TERMINAL_ID=17",
      "QUILLMORET_SESSION_ID=s-1", "QUILLMORET_CHAT_RUN_ID=", "QUILLMORET_WORKTREE_PATH=/srv/tree"};
  // ScriptHome::run changes into HOME before starting the script, so this is the cwd expected
  // wherever no pair or flag sets another.
  const std::string here = home.path();
  struct Case {
    std::vector<std::string> words;
    Json params;
  };
  // Plain values are typed by their look: 007 becomes 7, TRUE becomes true, -12 stays a number,
  // while name=true remains text. A string: prefix keeps 7 as text, json: parses the value and
  // file: reads it from a path. Values from the environment stay text, so terminal_id is "17" when
  // inherited but 9 when given as a pair.
  const std::vector<Case> cases = {
      {{"task", "run", "name=true", "count=007", "flag=TRUE", "neg=-12", "string:count2=7", "json:o={\"a\":[1]}",
        "text=it's $(x) \"q\"\nnext", "file:body=" + body},
       {{"name", "true"}, {"count", 7}, {"flag", true}, {"neg", -12}, {"count2", "7"}, {"o", {{"a", {1}}}},
        {"text", "it's $(x) \"q\"\nnext"}, {"body", "line one\n\"quoted\" $(echo no)\n"}, {"workspace_id", "ws-1"},
        {"terminal_id", "17"}, {"caller_session_id", "s-1"}, {"worktree_path", "/srv/tree"}, {"cwd", here}}},
      // A pair keeps its own value; --focus leads.
      {{"--focus", "task", "run", "terminal_id=9"},
       {{"focus", true}, {"terminal_id", 9}, {"workspace_id", "ws-1"}, {"caller_session_id", "s-1"},
        {"worktree_path", "/srv/tree"}, {"cwd", here}}},
      // An explicit cwd drops the worktree and the origin inheritance.
      {{"--cwd", "/", "task", "run"},
       {{"workspace_id", "ws-1"}, {"terminal_id", "17"}, {"caller_session_id", "s-1"}, {"cwd", "/"},
        {"inherit_origin", false}}},
      {{"task", "run", "cwd=/tmp", "inherit_origin=true"},
       {{"cwd", "/tmp"}, {"inherit_origin", true}, {"workspace_id", "ws-1"}, {"terminal_id", "17"},
        {"caller_session_id", "s-1"}}},
  };
  for (const auto& c : cases) {
    // Drops the log of earlier runs, so that the count of one below refers to this command alone.
    app.forget();
    auto run = home.run(c.words, context);
    ASSERT_EQ(run.status, 0) << words_text(c.words) << run.err;
    auto calls = app.calls();
    ASSERT_EQ(calls.size(), 1u) << words_text(c.words);
    EXPECT_EQ(calls[0]["method"], "task.run");
    // Compares the whole object, so a member that should have been dropped, such as worktree_path
    // after --cwd, fails the test just as a missing one does.
    EXPECT_EQ(calls[0]["params"], c.params) << words_text(c.words);
  }
  // --instance choosing another app: a foreign identity keeps only the folder.
  auto run = home.run({"--instance", "777", "task", "run", "x=1"}, context);
  // The app is running, but --instance searches the registry only, so without an entry there is no
  // match.
  EXPECT_EQ(run.status, 4) << "not registered: " << run.err;
  // The entry carries the pid that --instance asks for and the socket that the script then
  // connects to.
  write_text(home.registry() + "/other.json", R"({"pid":777,"version":"1","bundle_path":"/Apps/Other.app","socket":")" +
                                                  other.socket() + R"(","started_at":""})");
  run = home.run({"--instance", "777", "task", "run", "x=1"}, context);
  ASSERT_EQ(run.status, 0) << run.err;
  // The workspace, terminal and session IDs in the environment belong to app a and would mean
  // nothing to this one, so they are left out. inherit_origin is sent as false along with the
  // folder.
  EXPECT_EQ(other.calls().back()["params"], (Json{{"x", 1}, {"cwd", here}, {"inherit_origin", false}}));

  // Wrong pairs end with 2 before any request.
  app.forget();
  struct Bad {
    std::string pair;
    std::string err;
  };
  // The JSON message has the wording of Python's json module. The text is a single brace at offset
  // 0, so the parser misses a property name at char 1, which is column 2.
  const std::vector<Bad> bad = {
      {"json:o={", "error: invalid JSON for o: Expecting property name enclosed in double quotes: line 1 column 2 (char 1)\n"},
      {"file:b=" + home.file("missing"), "error: cannot read " + home.file("missing") + ": No such file or directory\n"},
      {"plain", "error: expected key=value argument, got 'plain'\nhint: the system-wide dev CLI takes key=value "
                "parameters, e.g. dev browser open url=https://example.com\n"},
  };
  for (const auto& b : bad) {
    run = home.run({"task", "run", b.pair}, context);
    EXPECT_EQ(run.status, 2) << b.pair;
    EXPECT_EQ(run.err, b.err);
  }
  // The log was cleared before these runs, so an empty list proves that the pairs are checked
  // before the command is sent.
  EXPECT_TRUE(app.calls().empty());
}

// Feeds the script one malformed or failed response per run and expects a single error line,
// status 1 and an empty stdout.
TEST(SystemScript, EveryResponseCheckEndsWithItsLine) {
  ScriptHome home;
  struct Case {
    Json answer;
    std::string err;
  };
  // The order of the checks shows in the results. An array has no ID, so it fails as a mismatch
  // before its shape matters. An ok that isn't a boolean is refused even with a result present. An
  // error that is plain text counts as missing, since a message is read from an object. The size
  // case lies just above the limit of 16 * 1024 * 1024 bytes.
  const std::vector<Case> cases = {
      {{{"close", true}}, "error: instance.info: connection closed before a complete response\n"},
      {{{"big", 16 * 1024 * 1024 + 2}}, "error: instance.info: response exceeds 16 MiB\n"},
      {{{"id", "other"}, {"result", 1}}, "error: instance.info: response does not match the request ID\n"},
      {{{"raw", "[1,2]"}}, "error: instance.info: response does not match the request ID\n"},
      {{{"ok", "yes"}, {"result", 1}}, "error: instance.info: response is missing a boolean ok field\n"},
      {{{"result", 1}, {"omit", {"result"}}}, "error: instance.info: successful response is missing its result\n"},
      {{{"error", 1}, {"omit", {"error"}}}, "error: instance.info: failed response is missing its error\n"},
      {{{"error", "text"}}, "error: instance.info: failed response is missing its error\n"},
      {{{"error", {{"message", "No such workspace"}, {"code", -32602}}}}, "error: No such workspace (code -32602)\n"},
  };
  // Answers and cases share one order: the first run gets the first answer, and so on. This holds
  // only while each run sends exactly one instance.info request; one more would shift the later
  // cases.
  std::vector<Json> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  FakeApp& app = home.app("a", {{"instance.info", answers}});
  for (const auto& c : cases) {
    // 16 MiB through a socket takes many turns of the scheduler, more than
    // the 5 s of a ping on a loaded machine.
    auto run = home.run({"ping"}, {"QUILLMORET_SOCKET_PATH=" + app.socket(), "QUILLMORET_TEST_MIN_WAIT_SECONDS=30"});
    EXPECT_EQ(run.status, 1) << c.answer;
    EXPECT_EQ(run.out, "") << c.answer;
    EXPECT_EQ(run.err, c.err) << c.answer;
  }
}

// Runs the same agent create command five times and lets the scripted answers make the difference.
// After a failure the request ID must be shown, because the launch may have happened all the same.
TEST(SystemScript, LaunchResponsesMustNameASessionAndTimeoutsKeepTheRequestId) {
  ScriptHome home;
  // Kept as a list of its own for agent.session.control, so such a request doesn't use up one of
  // the answers meant for agent.create.
  const Json capable = {{{"result", {{"revision", 1}}}}};
  // The five agent.create answers in run order: a blank session ID, a closed connection, a reply
  // after 3 seconds, a queued launch, and a terminal ID without a session.
  FakeApp& app = home.app("a", {{"agent.session.control", capable},
                                {"agent.create",
                                 {{{"result", {{"session_id", " "}}}},
                                  {{"close", true}},
                                  {{"delay", 3}, {"result", {{"session_id", "s"}}}},
                                  {{"result", {{"queued", true}}}},
                                  {{"result", {{"terminal_id", "t-1"}}}}}}});
  // The form the script must produce from the 32 upper-case digits passed below: lower case, with
  // hyphens after 8, 12, 16 and 20 digits.
  const std::string rid = "0f0e0d0c-0b0a-4908-8706-050403020100";
  const std::vector<std::string> words = {"agent", "create", "--prompt", "go", "--request-id",
                                          "0F0E0D0C0B0A49088706050403020100", "--timeout", "1"};
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  auto run = home.run(words, env);
  // The response is well formed and successful, yet a session_id holding only a space names no
  // session, so the run still fails.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: agent.create: launch response does not identify an agent session\n"
                     "Launch outcome is unknown. Inspect dev agents before retrying. request_id: " + rid + "\n");
  run = home.run(words, env);
  EXPECT_EQ(run.err, "error: agent.create: connection closed before a complete response\n"
                     "Launch outcome is unknown. Inspect dev agents before retrying. request_id: " + rid + "\n");
  // The reply is due after 3 seconds and --timeout allows 1, so the wait ends first. The message
  // differs from the two before: it suggests a longer wait and warns that a retry can create
  // another worker.
  run = home.run(words, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: agent.create did not respond within 1 seconds.\nrequest_id: " + rid +
                         "\nThe launch may still be running. Inspect dev agent launch-status and dev agents before "
                         "retrying; a retry can create another worker. Use --timeout for a longer wait.\n");
  // A queued launch has no session yet, and is accepted without one.
  run = home.run(words, env);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\n  \"queued\": true\n}\n");
  // A terminal ID also identifies the launch, so a session_id isn't required here.
  run = home.run(words, env);
  EXPECT_EQ(run.status, 0) << run.err;
  // The app receives the normalised ID, the same text that the error messages print, so a user can
  // look the launch up by what was shown.
  EXPECT_EQ(app.calls().back()["params"]["request_id"], rid);
}

// Compares the printed tables character by character, along with the fallbacks for results that
// don't fit a table.
TEST(SystemScript, TablesAndTheirFixedColumns) {
  ScriptHome home;
  // The six workspace.list answers and the three terminal.tail answers are used up by the cases in
  // the order written there. The answer given as result_text holds its result as a string, and the
  // printed object keeps b before a as in that string.
  const Json script = json_text(R"({
    "workspace.list": [
      {"result": {"workspaces": [{"id": "w1", "title": "A very long title"}, {"id": "w22", "open": true}]}},
      {"result": {"workspaces": []}},
      {"result": null},
      {"result": {"workspaces": ["one", 2, {"x": 1}]}},
      {"result_text": "{\"workspaces\":\"not a list\",\"b\":1,\"a\":2}"},
      {"result": {"workspaces": [{"z": 1, "a": 2}]}}],
    "agent.session.control": [{"result": {"revision": 2}}],
    "agent.list": [{"result": {"agents": [
      {"status": "running", "session_id": "s-1", "extra": "hidden", "display_name": "Fixer"},
      {"session_id": "s-22", "location": "mac", "worktree_path": "/w"}]}}],
    "capabilities": [{"result": {"methods": ["ping", "agent.create"]}}],
    "terminal.tail": [
      {"result": {"lines": ["a", "b"]}},
      {"result": {"lines": []}},
      {"error": {"message": "Unknown terminal", "code": 4}}]
  })");
  FakeApp& app = home.app("a", script);
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
  };
  // Cells are padded even at the end of a row: w1 has no open value, so its title is followed by
  // two spaces of gap and four of padding. The agents table has fixed columns: surface and
  // interface appear although no agent has them, and the member extra is left out. An empty tail
  // reports on stderr but still ends with 0.
  const std::vector<Case> cases = {
      {{"workspaces"}, 0,
       "id   title              open\n"
       "w1   A very long title      \n"
       "w22                     true\n",
       ""},
      {{"ws"}, 0, "(no workspaces)\n", ""},
      {{"workspaces"}, 0, "(no workspaces)\n", ""},
      {{"workspaces"}, 0, "one\n2\n{\"x\":1}\n", ""},
      {{"workspaces"}, 0, "{\n  \"workspaces\": \"not a list\",\n  \"b\": 1,\n  \"a\": 2\n}\n", ""},
      {{"--json", "workspaces"}, 0, "{\n  \"workspaces\": [\n    {\n      \"a\": 2,\n      \"z\": 1\n    }\n  ]\n}\n", ""},
      {{"agents"}, 0,
       "session_id  location  surface  interface  status   display_name  worktree_path\n"
       "s-1                                       running  Fixer                      \n"
       "s-22        mac                                                  /w           \n",
       ""},
      {{"capabilities"}, 0, "ping\nagent.create\n", ""},
      {{"tail", "7"}, 0, "a\nb\n", ""},
      {{"tail", "7", "5"}, 0, "", "(no scrollback available for this terminal yet)\n"},
      {{"tail", "7"}, 1, "", "error: Unknown terminal\n"},
  };
  // Reordering or adding cases here means changing the answer lists above in the same way.
  for (const auto& c : cases) {
    auto run = home.run(c.words, env);
    EXPECT_EQ(run.status, c.status) << words_text(c.words) << run.err;
    EXPECT_EQ(run.out, c.out) << words_text(c.words);
    EXPECT_EQ(run.err, c.err) << words_text(c.words);
  }
  auto calls = app.calls();
  // The last tail named no number of lines, so this is the default of 50.
  EXPECT_EQ(calls.back()["params"]["lines"], 50);
  // The terminal ID comes from the command line as 7 and is sent as a number, unlike the ID
  // inherited from the environment, which stays text.
  EXPECT_EQ(calls.back()["params"]["terminal_id"], 7);
}

// Covers the words that a command can't do without, then checks the method and parameters that
// complete commands turn into.
TEST(SystemScript, MissingWordsAndUnknownCommands) {
  ScriptHome home;
  FakeApp& app = home.app("a");
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  struct Case {
    std::vector<std::string> words;
    int status;
    // Only the end of stderr is compared, so text the shell may put before the usage line doesn't
    // matter.
    std::string err_end;
  };
  // The status depends on which word is missing: send without any argument ends with 1, send with
  // a terminal but no text with 2. Unknown commands and subcommands also end with 2.
  const std::vector<Case> cases = {
      {{"focus"}, 1, "usage: dev focus <workspace_id>\n"},
      {{"import"}, 1, "usage: dev import <path>\n"},
      {{"remove"}, 1, "usage: dev remove <path>\n"},
      {{"open"}, 1, "usage: dev open <path>\n"},
      {{"status"}, 1, "usage: dev status <path>\n"},
      {{"send"}, 1, "usage: dev send <terminal_id> <text>\n"},
      {{"send", "7"}, 2, "usage: dev send <terminal_id> <text>\n"},
      {{"tail"}, 1, "usage: dev tail <terminal_id> [lines]\n"},
      {{"task"}, 1, "usage: dev task <list|run|create|delete|...>\n"},
      {{"frobnicate"}, 2, "error: unknown command: frobnicate\ntry: dev help\n"},
      {{"agent", "frob"}, 2, "error: unknown agent subcommand: frob\ntry: dev agent --help\n"},
  };
  for (const auto& c : cases) {
    auto run = home.run(c.words, env);
    EXPECT_EQ(run.status, c.status) << words_text(c.words);
    // Stops here when stderr is shorter than the expected end; the unsigned subtraction below
    // would otherwise wrap round and substr would throw.
    ASSERT_GE(run.err.size(), c.err_end.size()) << words_text(c.words);
    EXPECT_EQ(run.err.substr(run.err.size() - c.err_end.size()), c.err_end) << words_text(c.words) << run.err;
  }
  // The app was reachable during all these runs, so an empty list means that the words were
  // rejected before anything was sent.
  EXPECT_TRUE(app.calls().empty());

  // The commands that send what they are given.
  struct Sent {
    std::vector<std::string> words;
    std::string method;
    Json params;  // members checked
  };
  // The words after the terminal ID are joined with spaces, so echo and hi become "echo hi". A
  // second word true after the path of remove sets force, which is otherwise sent as false. The
  // flag --focus is also recognised after the command's own words, but behind -- it becomes an
  // ordinary key named --focus.
  const std::vector<Sent> sent = {
      {{"--focus", "focus", "ws-9"}, "workspace.focus", {{"workspace_id", "ws-9"}, {"focus", true}}},
      {{"import", "/"}, "workspace.import", {{"path", "/"}}},
      {{"remove", "/srv/w", "true"}, "worktree.remove", {{"path", "/srv/w"}, {"force", true}}},
      {{"rm", "/srv/w"}, "worktree.remove", {{"path", "/srv/w"}, {"force", false}}},
      {{"open", "/srv/w", "--focus"}, "worktree.open", {{"path", "/srv/w"}, {"focus", true}}},
      {{"send", "12", "echo", "hi"}, "agent.send",
       {{"terminal_id", 12}, {"text", "echo hi"}, {"newline", true}, {"also_inbox", true}}},
      // --focus after -- is a pair like any other.
      {{"task", "create", "--focus", "--", "--focus=1"}, "task.create", {{"focus", true}, {"--focus", 1}}},
      {{"repomix", "style=xml"}, "repomix.pack", {{"style", "xml"}}},
      {{"list"}, "worktree.list", Json::object()},
      {{"repos"}, "repo.list", Json::object()},
      {{"terms"}, "terminal.list", Json::object()},
  };
  for (const auto& s : sent) {
    app.forget();
    auto run = home.run(s.words, env);
    EXPECT_EQ(run.status, 0) << words_text(s.words) << run.err;
    auto calls = app.calls();
    ASSERT_EQ(calls.size(), 1u) << words_text(s.words);
    EXPECT_EQ(calls[0]["method"], s.method);
    // Goes through the expected members only, since the script may add others, such as the folder.
    // The rows with an empty object therefore check just the method.
    for (const auto& [k, v] : s.params.items()) EXPECT_EQ(calls[0]["params"][k], v) << words_text(s.words) << k;
  }
}

// Follows the script replacing its own file with the copy from the app's bundle when the versions
// differ, then the cases where it must leave the file alone. The staged copy is version 0.9.61.
TEST(SystemScript, SelfRefreshReplacesTheCopyOncePerVersionPair) {
  ScriptHome home;
  // The bundle path points into HOME, so the test can place a replacement script where the
  // installed app would have one.
  FakeApp& app = home.app("a", {{"instance.info", {{{"result", "ok"}}}}}, "", home.file("Q.app"));
  const std::string resources = home.file("Q.app/Contents/Resources");
  ASSERT_EQ(::system(("mkdir -p '" + resources + "'").c_str()), 0);
  // The version placeholder occurs twice, so the check of the replaced file also shows that each
  // occurrence is filled in. The new copy would print only its version, which makes it easy to
  // tell apart from the old one.
  write_text(resources + "/dev-system.bash", "#!/bin/bash\n# v__QUILLMORET_CLI_VERSION__\necho __QUILLMORET_CLI_VERSION__\n");
  const std::string original = slurp(home.script());
  // The name holds the old and the new version, so a later app version gets a stamp of its own and
  // is handled again.
  const std::string stamp = home.tmp() + "/quillmoret-dev-cli-skew-0.9.61-1.2.3";

  auto run = home.run({"ping"}, {"QUILLMORET_APP_VERSION=1.2.3"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The answer of the app, not 1.2.3: the command is completed by the old copy, and the new one
  // takes effect from the next run.
  EXPECT_EQ(run.out, "\"ok\"\n");
  EXPECT_EQ(run.err, "note: updated " + home.script() + " to v1.2.3 (was v0.9.61).\n");
  EXPECT_EQ(slurp(home.script()), "#!/bin/bash\n# v1.2.3\necho 1.2.3\n");
  // The staged file had mode 0700, so this mode is set by the refresh and not carried over from
  // the old copy.
  EXPECT_EQ(mode_of(home.script()), 0755u);
  struct stat st {};
  EXPECT_EQ(::lstat(stamp.c_str(), &st), 0);
  // Nothing left behind in the folder or TMPDIR but the stamp.
  auto listing = run_program_once({"/bin/ls", "-A", home.tmp(), home.file("bin")}, home.env());
  // ls sorts the folders by name, so bin comes before tmp although it was named second. With -A,
  // hidden temporary files would be listed too.
  EXPECT_EQ(listing.out, home.file("bin") + ":\ndev-system.bash\n\n" + home.tmp() +
                             ":\nquillmoret-dev-cli-skew-0.9.61-1.2.3\n");

  // The stamp: that pair is handled once.
  write_text(home.script(), original, 0700);
  run = home.run({"ping"}, {"QUILLMORET_APP_VERSION=1.2.3"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(slurp(home.script()), original);
  // Same version, an unstamped (dev) copy, or an empty version: nothing.
  for (const std::string version : {"0.9.61", ""}) {
    run = home.run({"ping"}, {"QUILLMORET_APP_VERSION=" + version});
    EXPECT_EQ(run.err, "");
  }
  // A build without a replacement, and -q.
  run = home.run({"ping"}, {"QUILLMORET_APP_VERSION=2.0", "QUILLMORET_APP_BUNDLE_PATH=" + home.file("none.app")});
  // A refresh that can't be done costs two notes on stderr, but the command itself still succeeds.
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "note: the installed dev CLI (v0.9.61) does not match Quillmoret.dev (v2.0): that build ships no "
                     "replacement to copy.\nnote: run Quillmoret → Command Line Integration… to update it.\n");
  run = home.run({"-q", "ping"}, {"QUILLMORET_APP_VERSION=2.1", "QUILLMORET_APP_BUNDLE_PATH=" + home.file("none.app")});
  EXPECT_EQ(run.err, "");
  // The stamp is written although -q hid the notes, so this pair counts as handled and later runs
  // without -q won't mention it.
  EXPECT_EQ(::lstat((home.tmp() + "/quillmoret-dev-cli-skew-0.9.61-2.1").c_str(), &st), 0);
  // A folder it cannot write (root writes anywhere).
  if (::geteuid() != 0) {
    ::chmod(home.file("bin").c_str(), 0500);
    // The running app's bundle has a replacement, so the folder's mode 0500 is the only obstacle.
    // Write permission is given back right after the run because later steps and the cleanup need
    // it.
    run = home.run({"ping"}, {"QUILLMORET_APP_VERSION=3.0"});
    ::chmod(home.file("bin").c_str(), 0700);
    EXPECT_EQ(run.err, "note: the installed dev CLI (v0.9.61) does not match Quillmoret.dev (v3.0): " + home.script() +
                           " is not writable.\nnote: run Quillmoret → Command Line Integration… to update it.\n");
    EXPECT_EQ(slurp(home.script()), original);
  }
  // A planted stamp name (a link to another file) counts as handled and is never written through.
  const std::string victim = home.file("victim");
  write_text(victim, "keep");
  // The stamp name for this version pair exists before the run, as a link. Writing through it
  // would change the victim file, and ignoring it would replace the script, so the checks below
  // rule out both.
  ASSERT_EQ(::symlink(victim.c_str(), (home.tmp() + "/quillmoret-dev-cli-skew-0.9.61-4.0").c_str()), 0);
  run = home.run({"ping"}, {"QUILLMORET_APP_VERSION=4.0"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(slurp(victim), "keep");
  EXPECT_EQ(slurp(home.script()), original);
  (void)app;
}

// The one compiled form in the cache folder, or "" when there is none.
std::string cached_helper(const std::string& folder) {
  // Ends up empty when the folder is missing or has no match, as a path for one match, and as
  // "several" for two or more. A third match leaves "several" in place because the variable is no
  // longer empty.
  std::string found;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.rfind("helper-", 0) == 0) found = found.empty() ? folder + "/" + name : "several";
    }
    ::closedir(dir);
  }
  return found;
}

// Uses planted code that prints "planted" to see whether the script ran the cached form or
// compiled its helper afresh, while the modes of the file and its folder are varied.
TEST(SystemScript, TheHelpersCompiledFormIsTrustedOnlyWhereOnlyTheUserCanWrite) {
  ScriptHome home;
  home.app("a", {{"instance.info", {{{"result", "ok"}}}}});
  const std::string folder = home.file(".cache/quillmoret-dev-cli");
  // The first run creates the cache folder and the compiled form, whose path the rest of the test
  // overwrites.
  auto run = home.run({"ping"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string cached = cached_helper(folder);
  // Rules out both other results of cached_helper: the empty string and "several" contain no
  // "/helper-".
  ASSERT_NE(cached.find("/helper-"), std::string::npos) << cached;
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(cached), 0600u);

  // Compiled code that is not the helper: used while only the user can write it (it is the
  // user's own cache), ignored and replaced as soon as others could have written it.
  const std::string plant = "import marshal, sys; open(sys.argv[1], 'wb').write(marshal.dumps(compile("
                            "'print(\"planted\")', 'x', 'exec')))";
  ASSERT_EQ(run_program_once({"/usr/bin/python3", "-c", plant, cached}, home.env()).status, 0);
  run = home.run({"ping"});
  // Proves that the cached form really is what runs; without this, the later "ok" results would
  // say nothing about the mode checks.
  EXPECT_EQ(run.out, "planted\n");
  // One write bit at a time, 0620 for the group and 0602 for others, so that each is shown to be
  // enough on its own.
  for (mode_t mode : {0620, 0602}) {
    // Planted again in each round, because the run before replaced the file with the real helper.
    ASSERT_EQ(run_program_once({"/usr/bin/python3", "-c", plant, cached}, home.env()).status, 0);
    ::chmod(cached.c_str(), mode);
    run = home.run({"ping"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\"ok\"\n") << std::oct << mode;
    // The file is not just skipped but written anew with its usual mode, which also prepares the
    // next planting.
    EXPECT_EQ(mode_of(cached), 0600u);
  }
  // The file keeps its mode 0600 this time and only the folder becomes writable for the group, so
  // the folder's mode has to be checked separately.
  ASSERT_EQ(run_program_once({"/usr/bin/python3", "-c", plant, cached}, home.env()).status, 0);
  ::chmod(folder.c_str(), 0770);
  run = home.run({"ping"});
  EXPECT_EQ(run.out, "\"ok\"\n");
  ::chmod(folder.c_str(), 0700);

  // A cache folder that is a link, or that cannot be made: the helper still runs and nothing
  // is written through the link.
  const std::string elsewhere = home.file("elsewhere");
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  // The real folder has to go first, since a link can't be made under a name that is taken.
  ASSERT_EQ(run_program_once({"/bin/rm", "-rf", folder}, home.env()).status, 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), folder.c_str()), 0);
  run = home.run({"ping"});
  EXPECT_EQ(run.out, "\"ok\"\n") << run.err;
  // The target is still empty, so the helper ran without its compiled form being stored there.
  EXPECT_EQ(cached_helper(elsewhere), "");
  ::unlink(folder.c_str());
  // A plain file takes the folder's name, so the folder can't be created. The cache only saves
  // time, and the command must work without it.
  write_text(folder, "not a folder");
  run = home.run({"ping"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "\"ok\"\n");
}

// Fixes the whole help text, so a change to a line of the script's help needs the same change
// here.
TEST(SystemScript, GeneralHelpByteForByte) {
  ScriptHome home;
  const std::string help = std::string(R"(quillmoret dev CLI v0.9.61 (system-wide, agent API 1)

Usage:
  dev [GLOBAL FLAGS] <command> [args...]

Global flags:
  --instance <pid>     Target a specific Quillmoret instance (see: dev instances)
  --json               Print raw JSON-RPC result instead of a table
  -q, --quiet          Suppress non-error output
  --cwd <dir>          Hint workspace resolution by working directory
  --focus              Allow this command to reveal/select UI (default: background)

Commands connect to an already-running app. They do not launch another instance.
For an end-to-end worker example, run: dev help agent
New agents open in the main editor. --surface sidebar|utility opts into a panel.

Discovery:
  instances            List running Quillmoret.dev instances
  ping                 Show info about the resolved instance
  capabilities         List supported JSON-RPC methods

Workspaces & repos:
  workspaces           List open workspaces
  focus <workspace_id> Bring a workspace window to the front (requires --focus)
  import <path>        Open a folder as a workspace
  repos                List repositories across workspaces

Worktrees (mirror of internal dev verbs):
  list                 List worktrees
  create [name] [...]  Create a worktree; add --prompt/--prompt-file to launch an agent
    --agent <id> --model <id> --thinking <level>  Select agent and model options
    --label <name>     Group in a sidebar label (created automatically)
    --name <name> --from <revision> --repo <path> --worktree <path>
    --surface editor|sidebar|utility --interface chat|terminal --run-mode <mode>
    --prompt <text> --prompt-file <path> --timeout <seconds> --request-id <uuid>
    --from-origin --from-local --mode worktree|local|container|cloud --focus
                       Run dev create --help for defaults and examples
  label <command>      list, create, edit, remove, assign, unassign, collapse, expand
                       Run dev label --help for flags and examples
  rename <name>        Alias for agent rename (--clear to reset)
  remove <path>        Remove a worktree (--force to override dirty)
  open <path>          Activate a worktree in its window
  status <path>        Show full status for a worktree

Agents & terminals:
  agents               List all agents, including native chats, location and status
  agent create [...]   Create an agent in a new or existing worktree. See: dev agent create --help
  agent task <prompt>  Start/continue an agent (new sessions default to editor). See: dev agent task --help
  agent send --to <agent> <text>
                       Message another agent on any machine (dev agent send --help)
  agent wait --session <uuid>
                       Wait for an agent's turn to end; prints status and last message
  agent status|tail    Inspect an agent by --session (native chat or terminal)
  agent interrupt      Interrupt a session; --clear-queue removes pending messages
  agent queue|reveal|move
                       Inspect/clear messages, reveal, or move an existing agent
  agent launch-status  Recover a launch receipt by --request-id
  agent rename [...]   Set an agent's display-only name. See: dev agent rename --help
  send <term_id> <text>  Type into a terminal (also appended to .quillmoret/inbox)
  tail <term_id> [N]   Print last N lines (default 50) from a terminal
  terminals            List all terminals
  newtab [command]     Create a terminal in the caller's worktree (--worktree <id>)
  split|vsplit|hsplit  Create a pane in the caller's worktree
  session [...]       Split, run, close, focus, or list terminal sessions
  remote sessions      List Remote SSH server sessions
  remote kill <id>     Kill a Remote SSH server session
  remote sessions close --orphans
                       Kill orphaned Remote SSH server sessions

Cloud to local bridge:
  sync [down|status] [--enqueue]      Copy changed cloud source to the attached Mac (run when work is done)
  local status [--json]              Inspect this workspace's local bridge
  local exec [--timeout N] [--detach] -- command [args...]
                                     Run on the Mac; return output and exit status here
  local job status|logs|cancel <id>  Inspect an existing command (--follow for logs)
  local configure --sync on|off --commands on|off
                                     Configure local access from the Mac

Notifications & tasks:
  notify [--title <title>] [--subtitle <subtitle>] [--body <body>]
  notify <title> [body]              Show banner via the notification system
  notify --clear                     Clear the current terminal notification
  task <subcommand> ...              Forward to scheduled task service
  slack <subcommand> ...             Send Slack updates and inspect Slack tasks
  manager <subcommand> ...           Manager Agents: list, get, run, objective, link, report (dev manager help)
  memory <subcommand> ...            Manager Agent wiki: index, read, write, append, search, recent, publish
  mail <subcommand> ...              Manager Agent mail: send, inbox, read, ack, thread, log
  artifact <subcommand> ...          Artifacts: publish a page, document or diagram beside you, render,
                                     comment, share with a link or a team (dev artifact help)
  space <subcommand> ...             Spaces: Today, Board, Usage and pages of tiles (PRs, CI, checklists);
                                     create, update, and keep checklists current (dev space help)
  browser <subcommand> ...           Forward to browser automation
  computer <subcommand> ...          Open and control native apps, Linux desktops, and VNC VMs
  device --help                     Show device setup and command reference
  device list                       List simulators and emulators on this host
  device open platform=ios id=<id>   Open a device beside the agent
  device snapshot -i                Inspect the selected device accessibility tree
  device click <ref>                Tap a snapshot element
  device fill <ref> <text>          Replace text in an input
  device type <text>                Type into the focused input
  device swipe <x1> <y1> <x2> <y2> Swipe by screen coordinates
  device screenshot <path>         Save a device screenshot
  device close                     End this terminal's device session and viewer
  device run <agent-device args...> Run another supported agent-device command
  repomix [...]                      Pack the active workspace via repomix

Other:
  --version            Print CLI version
  -h, --help           Show this help

See: https://github.com/quillmoret/quillmoret-dev-server#readme
)");
  // No app runs in this test, so status 0 also shows that help needs no instance. An empty command
  // line and a global flag without a command both lead to the same text.
  for (const auto& words : std::vector<std::vector<std::string>>{{}, {"help"}, {"--help"}, {"-h"}, {"--json"}}) {
    auto run = home.run(words);
    EXPECT_EQ(run.status, 0) << words_text(words);
    EXPECT_EQ(run.out, help) << words_text(words);
  }
  auto run = home.run({"help", "agent"});
  EXPECT_EQ(run.status, 0);
  // rfind with position 0 can match only at the start, so this checks the first two lines and
  // leaves the rest of the agent help open.
  EXPECT_EQ(run.out.rfind("usage: dev agent <subcommand> [flags]\n       dev help agent [subcommand]\n", 0), 0u);
  run = home.run({"--version"});
  EXPECT_EQ(run.out, "quillmoret dev CLI v0.9.61\n");
  // A global flag at the end of the line has no value to take. It is reported as such, in the same
  // form as for --instance, and general help isn't printed.
  run = home.run({"--cwd"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "error: --cwd requires a value\n");
}

}  // namespace
}  // namespace qm::test
