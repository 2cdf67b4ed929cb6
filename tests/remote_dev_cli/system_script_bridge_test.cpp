// The system script's cloud-to-local bridge (sync, local) on the socket and
// transport roads, and its hand-overs: browser, computer and device MCP,
// Slack.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote_dev_cli/system_script_support.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// Builds the environment for the direct road, where the script connects to the app's socket
// itself. The list is taken by value, so a caller's own vector is not changed.
std::vector<std::string> socket_env(FakeApp& app, std::vector<std::string> extra = {}) {
  extra.push_back("QUILLMORET_SOCKET_PATH=" + app.socket());
  return extra;
}

// Builds the environment for the other road: the script runs a transport program, and that program
// reaches the app. The socket goes in a variable meant for the fixture, so the script is not told
// of it under its own variable. The log lets a test see how the transport was started.
std::vector<std::string> transport_env(ScriptHome& home, FakeApp& app, std::vector<std::string> extra = {}) {
  extra.push_back("QUILLMORET_DEV_RPC_TRANSPORT=" + fixture_path("fake_transport.py"));
  extra.push_back("QM_FAKE_APP_SOCKET=" + app.socket());
  extra.push_back("QM_TRANSPORT_LOG=" + home.file("transport.log"));
  return extra;
}

// Runs sync through its possible outcomes and fixes the status for each: 0 when applied or queued,
// 75 when still pending or failed.
TEST(SystemScriptBridge, SyncStatuses) {
  ScriptHome home;
  // The answers for sync.request are used up in order, one for each sync row below, so both lists
  // must stay in step. After the normal results come the failures: an error answer, an answer with
  // a foreign id, a closed connection and an oversized answer. The status row draws from its own
  // list.
  FakeApp& app = home.app("a", json_text(R"({
    "cloud.sync.request": [{"result": {"status": "applied"}}, {"result": {"status": "pending"}},
                           {"result": {"status": "queued"}},
                           {"error": {"message": "No Mac is attached to this workspace", "code": 5}},
                           {"id": "other", "result": {}}, {"close": true}, {"big": 16777300}],
    "cloud.sync.status": [{"result": {"status": "idle", "changed": 2}}]})"));
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
  };
  // A pending sync ends with 75 but prints its JSON and no error, so callers must look at the
  // status and not only at the error output. The failed rows print nothing on standard output.
  const std::vector<Case> cases = {
      {{"sync"}, 0, "{\n  \"status\": \"applied\"\n}\n", ""},
      {{"sync", "down"}, 75, "{\n  \"status\": \"pending\"\n}\n", ""},
      {{"sync", "--enqueue", "--workspace", "cw-1"}, 0, "{\n  \"status\": \"queued\"\n}\n", ""},
      {{"sync"}, 75, "", "error: No Mac is attached to this workspace\n"},
      {{"sync"}, 75, "", "error: invalid bridge response\n"},
      {{"sync"}, 75, "", "error: bridge connection closed before its response\n"},
      {{"sync"}, 75, "", "error: bridge response exceeds its size limit\n"},
      {{"sync", "status"}, 0, "{\n  \"changed\": 2,\n  \"status\": \"idle\"\n}\n", ""},
  };
  for (const auto& c : cases) {
    // The terminal id is set so that the request parameters can be checked for it after the loop.
    auto run = home.run(c.words, socket_env(app, {"QUILLMORET_TERMINAL_ID=t-1"}));
    EXPECT_EQ(run.status, c.status) << words_text(c.words) << run.err;
    EXPECT_EQ(run.out, c.out) << words_text(c.words);
    EXPECT_EQ(run.err, c.err) << words_text(c.words);
  }
  auto calls = app.calls();
  // Guards the reads of indexes 0 and 2 below.
  ASSERT_GE(calls.size(), 3u);
  // The flag is sent as false when --enqueue is absent, not left out.
  EXPECT_EQ(calls[0]["params"]["enqueue"], false);
  EXPECT_EQ(calls[0]["params"]["terminal_id"], "t-1");
  // Index 2 is the third row, the one with --enqueue and --workspace. The option's value travels
  // as cloud_workspace_id.
  EXPECT_EQ(calls[2]["params"]["enqueue"], true);
  EXPECT_EQ(calls[2]["params"]["cloud_workspace_id"], "cw-1");
  // The transport road: its timeout, its failure text.
  auto run = home.run({"sync", "status"}, transport_env(home, app));
  EXPECT_EQ(run.status, 0) << run.err;
  // The whole log is compared, so the transport was started exactly once. The check comes before
  // the next run, which also uses this log path.
  EXPECT_EQ(slurp(home.file("transport.log")), "dev-rpc-stdio 180\n");
  run = home.run({"sync"}, transport_env(home, app, {"QM_TRANSPORT_FAIL=dev: the daemon is not running"}));
  EXPECT_EQ(run.status, 75);
  // The transport's own words become the error text, and the status stays 75 as on the socket
  // road.
  EXPECT_EQ(run.err, "error: dev: the daemon is not running\n");
}

// Base64 of the text.
std::string b64(const std::string& text) { return encode_base64(text); }

// The first run follows a job over three polls on the transport road. The three runs after it use
// the socket, and each takes one of the remaining answers.
TEST(SystemScriptBridge, LocalExecFollowsBothStreamsAndEndsWithTheJobsCode) {
  ScriptHome home;
  // The raw string is closed and reopened around each b64 call so that encoded text can be put in.
  // The offsets count decoded bytes: "hel" gives 3, "lo\n" brings it to 6, and "warn\n" gives 5 on
  // the error stream. The last answer carries text that is not valid Base64.
  const Json events = json_text(R"([
      {"result": {"status": "running", "stdout_base64": ")" + b64("hel") + R"(", "stderr_base64": "",
                  "stdout_offset": 3, "stderr_offset": 0, "stdout_more": true}},
      {"result": {"status": "running", "stdout_base64": ")" + b64("lo\n") + R"(", "stderr_base64": ")" +
                                   b64("warn\n") + R"(", "stdout_offset": 6, "stderr_offset": 5}},
      {"result": {"status": "completed", "exit_code": 3, "stdout_base64": "", "stderr_base64": "",
                  "stdout_offset": 6, "stderr_offset": 5, "truncated": true, "log_notice": "kept 6 bytes"}},
      {"result": {"status": "completed", "signal": 9, "stdout_base64": "", "stderr_base64": "",
                  "stdout_offset": 0, "stderr_offset": 0}},
      {"result": {"status": "failed", "error": "spawn failed", "stdout_base64": "", "stderr_base64": ""}},
      {"result": {"status": "completed", "exit_code": 0, "stdout_base64": "!!", "stderr_base64": ""}}])");
  // The single start answer serves all four runs, so each of them follows job-1.
  FakeApp& app = home.app("a", {{"bridge.command.start", {{{"result", {{"job_id", "job-1"}}}}}},
                                {"bridge.command.events", events}});
  const std::string rid = "12345678-1234-4234-8234-123456789abc";
  auto run = home.run({"local", "exec", "--timeout", "5", "--request-id", rid, "--", "make", "test"},
                      transport_env(home, app));
  // The job's own exit code becomes the script's status.
  EXPECT_EQ(run.status, 3) << run.err;
  // The two chunks are joined with nothing between them.
  EXPECT_EQ(run.out, "hello\n");
  // The order is fixed: the job's own error output first, then the log notice, then the warning
  // caused by the truncated flag.
  EXPECT_EQ(run.err, "warn\nkept 6 bytes\nwarning: local command output is incomplete (output limit or storage failure).\n");
  auto calls = app.calls();
  // One start and three polls. The completed answer ends the loop, so there is no fourth poll.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0]["method"], "bridge.command.start");
  // The command travels as a list and is not joined into one string, so arguments with spaces
  // would keep their limits.
  EXPECT_EQ(calls[0]["params"]["argv"], (Json{"make", "test"}));
  EXPECT_EQ(calls[0]["params"]["request_id"], rid);
  EXPECT_EQ(calls[0]["params"]["relative_cwd"], ".");
  EXPECT_EQ(calls[0]["params"]["timeout"], 5);
  // The offsets each poll must send: zero at first, then those of the answer before it. After 3
  // bytes of output the second poll asks from 3 and 0, and the third from 6 and 5. Wrong offsets
  // would repeat output or skip some.
  const std::vector<std::pair<int, int>> offsets = {{0, 0}, {3, 0}, {6, 5}};
  for (size_t i = 0; i < offsets.size(); ++i) {
    // Shifted by one because the first call is the start.
    EXPECT_EQ(calls[i + 1]["params"]["job_id"], "job-1");
    EXPECT_EQ(calls[i + 1]["params"]["stdout_offset"], offsets[i].first);
    EXPECT_EQ(calls[i + 1]["params"]["stderr_offset"], offsets[i].second);
  }
  // A signal: 128 plus its number; a job that failed: 75; bad Base64: a bridge failure.
  run = home.run({"local", "exec", "--", "sleep", "9"}, socket_env(app));
  // Gives 137 for signal 9, the way a shell reports a command killed by a signal.
  EXPECT_EQ(run.status, 128 + 9) << run.err;
  run = home.run({"local", "exec", "--", "x"}, socket_env(app));
  EXPECT_EQ(run.status, 75);
  // The job's own error text is shown as it is, with no hint about the job id, because the outcome
  // is known.
  EXPECT_EQ(run.err, "error: spawn failed\n");
  run = home.run({"local", "exec", "--", "x"}, socket_env(app));
  EXPECT_EQ(run.status, 75);
  // Here the job may still be running, so the id is printed first to let the user look it up,
  // together with the note that the command was not started again.
  EXPECT_EQ(run.err,
            "Local job ID: job-1. The command was not automatically retried.\nerror: invalid bridge response\n");
}

TEST(SystemScriptBridge, LocalExecDetachJobsAndUsage) {
  ScriptHome home;
  // The start answers serve the detached run and then the refused one. The events are kept for the
  // logs command, and all three are needed there, so the detached run must not take any.
  FakeApp& app = home.app("a", json_text(R"({
      "bridge.command.start": [{"result": {"job_id": "j-2", "status": "preparing"}},
                               {"error": {"message": "Local commands are off", "code": 1}}],
      "bridge.command.events": [
        {"result": {"status": "preparing", "stdout_base64": "", "stderr_base64": ""}},
        {"result": {"status": "running", "stdout_base64": "YQ==", "stderr_base64": "", "stdout_offset": 1}},
        {"result": {"status": "completed", "exit_code": 0, "stdout_base64": "Yg==", "stderr_base64": "",
                    "stdout_offset": 2}}],
      "bridge.command.status": [{"result": {"status": "running"}}],
      "bridge.status": [{"result": {"commands": true}}]})"));
  auto run = home.run({"local", "exec", "--detach", "--", "make"}, socket_env(app));
  EXPECT_EQ(run.status, 0) << run.err;
  // With --detach the start answer is printed as it came and the script ends without following the
  // job.
  EXPECT_EQ(run.out, "{\n  \"job_id\": \"j-2\",\n  \"status\": \"preparing\"\n}\n");
  run = home.run({"local", "exec", "--request-id", "r-1", "--", "make"}, socket_env(app));
  EXPECT_EQ(run.status, 75);
  // No job id came back, so the request id r-1 is named in its place. The start may have taken
  // effect even so, which is why the text asks for a look before a retry.
  EXPECT_EQ(run.err, "Local job ID: r-1. Inspect it before retrying; the start may have reached the Mac.\n"
                     "error: Local commands are off\n");
  // logs --follow polls while the job is preparing or running.
  app.forget();
  run = home.run({"local", "job", "logs", "j-2", "--follow", "--json"}, socket_env(app));
  EXPECT_EQ(run.status, 0) << run.err;
  // A strict parse shows that the output is a single JSON document, with no log text streamed
  // around it.
  auto printed = parse_json_strict(run.out);
  ASSERT_TRUE(printed) << run.out;
  // The text of the two polls is decoded and joined in one field, while the status is that of the
  // last answer.
  EXPECT_EQ((*printed)["stdout"], "ab");
  EXPECT_EQ((*printed)["status"], "completed");
  // One call for each of preparing, running and completed. Stopping at preparing would give fewer.
  EXPECT_EQ(app.calls().size(), 3u);
  run = home.run({"local", "job", "status", "j-2"}, socket_env(app));
  EXPECT_EQ(run.out, "{\n  \"status\": \"running\"\n}\n");
  EXPECT_EQ(app.calls().back()["params"]["job_id"], "j-2");
  run = home.run({"local", "status"}, socket_env(app));
  EXPECT_EQ(run.out, "{\n  \"commands\": true\n}\n");

  struct Case {
    std::vector<std::string> words;
    // Kept per row because the last row must use the transport road while the others use the
    // socket.
    std::vector<std::string> env;
    int status;
    std::string out;
    std::string err;
  };
  const std::string help =
      "dev local status [--json]\n"
      "dev local exec [--timeout seconds] [--detach] [--json] -- command [args...]\n"
      "dev local job status|logs|cancel <job-id> [--follow] [--json]\n"
      "dev local configure [--sync on|off] [--commands on|off] [--workspace id]\n"
      "Configuration runs on the Mac. Local execution stays in the current cloud conversation.\n";
  // Clears the record so that the empty check after the loop covers just these rows.
  app.forget();
  // Missing -- or a missing command is a usage error with status 2, but an unknown local word ends
  // with 75. The configure row is refused because it arrives over the transport; the same command
  // on the socket road is accepted further down.
  for (const auto& c : std::vector<Case>{
           {{"local"}, socket_env(app), 0, help, ""},
           {{"local", "help"}, socket_env(app), 0, help, ""},
           {{"local", "exec", "make", "test"}, socket_env(app), 2, "",
            "error: Put -- before the executable and its arguments\n"},
           {{"local", "exec", "--"}, socket_env(app), 2, "", "error: A command is required\n"},
           {{"local", "fly"}, socket_env(app), 75, "", "error: Unknown local command. Run dev local --help.\n"},
           {{"local", "configure", "--sync", "on"}, transport_env(home, app), 2, "",
            "error: Configure local access from the Mac, not from a cloud agent\n"},
       }) {
    run = home.run(c.words, c.env);
    EXPECT_EQ(run.status, c.status) << words_text(c.words) << run.err;
    EXPECT_EQ(run.out, c.out) << words_text(c.words);
    EXPECT_EQ(run.err, c.err) << words_text(c.words);
  }
  EXPECT_TRUE(app.calls().empty());
  run = home.run({"local", "configure", "--sync", "on", "--commands=off"}, socket_env(app));
  EXPECT_EQ(run.status, 0) << run.err;
  // The words on and off become booleans, and --sync is sent under the name automatic. Both the
  // spaced and the equals form of an option are used here.
  EXPECT_EQ(app.calls()[0]["params"]["automatic"], true);
  EXPECT_EQ(app.calls()[0]["params"]["commands"], false);
}

TEST(SystemScriptBridge, InterruptDuringExecCancelsTheJobOnce) {
  ScriptHome home;
  // The one events answer says running each time it is given, so the job does not finish by itself
  // and only the signal ends the run. The short delay keeps the polling from spinning.
  FakeApp& app = home.app("a", json_text(R"({
      "bridge.command.start": [{"result": {"job_id": "j-3"}}],
      "bridge.command.events": [{"delay": 0.2, "result": {"status": "running", "stdout_base64": "", "stderr_base64": ""}}],
      "bridge.command.cancel": [{"result": {"cancelled": true}}]})"));
  // The script in its own process group, as in a terminal, so the group gets Ctrl-C.
  std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec setsid /bin/bash \"$@\"", home.path(), home.script(),
                                "local", "exec", "--", "sleep", "100"};
  // The shell and setsid each replace themselves by exec, so the spawned pid is also the script's
  // pid and the number of its new process group. The negative pid in the kill below relies on
  // that.
  ChildProcess child = ChildProcess::spawn(argv, home.env(socket_env(app)), true, home.file("exec.err"));
  // Three calls mean a start and at least two polls, so the job id is known and the script is
  // inside its loop when the signal comes.
  ASSERT_TRUE(eventually([&] { return app.calls().size() >= 3; }, 60s));
  // The whole group, like the terminal's Ctrl-C.
  ::kill(-child.pid(), SIGINT);
  // 128 plus 2, the number of SIGINT.
  EXPECT_EQ(child.wait(60s), 130);
  size_t cancels = 0;
  for (const auto& c : app.calls()) {
    if (c["method"] == "bridge.command.cancel") {
      ++cancels;
      EXPECT_EQ(c["params"]["job_id"], "j-3");
    }
  }
  // The signal reaches the script and its helpers together, and still only one cancel may be sent.
  EXPECT_EQ(cancels, 1u);
}

// Checks the choice between two ways to serve browser commands: run a dev-browser program if one
// is found, else turn the words into a request to the app. The places to look are tried in order,
// first the shim directory and then the app's bundle.
TEST(SystemScriptHandOver, BrowserToTheFullParserElseThePlainMapping) {
  ScriptHome home;
  FakeApp& app = home.app("a", json_text(R"({"browser.tab.new": [{"result": {"browser_id": "b1"}}]})"), "", home.file("Q.app"));
  const std::string shim = home.file("shim");
  ASSERT_EQ(::mkdir(shim.c_str(), 0700), 0);
  // The link puts the recording fixture under the name the script looks for. It writes down its
  // directory, arguments and environment, and exits with QM_EXIT.
  ASSERT_EQ(::symlink(fixture_path("record-run").c_str(), (shim + "/dev-browser").c_str()), 0);
  const std::string record = home.file("browser.rec");
  // The flags in front of browser belong to the script itself, so they must take effect without
  // being passed on.
  auto run = home.run({"--focus", "--cwd", "/", "browser", "open", "https://x"},
                      {"QUILLMORET_SHIM_DIR=" + shim, "QM_RECORD_FILE=" + record, "QM_EXIT=6"});
  // The program's status comes back unchanged.
  EXPECT_EQ(run.status, 6) << run.err;
  // --cwd shows up as the working directory and --focus as an environment variable. The chosen app
  // is handed over as its socket and bundle path, so the program talks to the same app.
  EXPECT_EQ(slurp(record), "cwd=/\narg=open\narg=https://x\nQUILLMORET_APP_BUNDLE_PATH=" + home.file("Q.app") +
                               "\nQUILLMORET_DEV_FOCUS=true\nQUILLMORET_INSTANCE_REGISTRY_DIR=" + home.registry() +
                               "\nQUILLMORET_RUNNING_TESTS=1\nQUILLMORET_SHIM_DIR=" + shim +
                               "\nQUILLMORET_SOCKET_PATH=" + app.socket() + "\n");
  // An empty QUILLMORET_SOCKET_PATH counts as unset; the bundle's copy is next.
  const std::string resources = home.file("Q.app/Contents/Resources");
  ASSERT_EQ(::system(("mkdir -p '" + resources + "'").c_str()), 0);
  ASSERT_EQ(::symlink(fixture_path("record-run").c_str(), (resources + "/dev-browser").c_str()), 0);
  ::unlink(record.c_str());
  // No shim directory is set here, so the copy just linked into the bundle is the one that can be
  // found.
  run = home.run({"browser", "snapshot"}, {"QUILLMORET_SOCKET_PATH=", "QM_RECORD_FILE=" + record});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(slurp(record).find("arg=snapshot\n"), std::string::npos);
  // --instance: the plain mapping, even with a dev-browser at hand.
  app.forget();
  run = home.run({"--instance", "1000", "browser", "tabs"}, {"QUILLMORET_SHIM_DIR=" + shim});
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_FALSE(app.calls().empty());
  // A request in the app's record shows that the script made the call itself and did not run the
  // program.
  EXPECT_EQ(app.calls().back()["method"], "browser.list");
  // No dev-browser for the chosen app (none in its bundle or QUILLMORET_SHIM_DIR): the plain mapping.
  struct Case {
    std::vector<std::string> words;
    std::string method;
    // Only the parameters that matter for the row; other keys in the request are not compared.
    Json params;
  };
  // A new tab without an address gets about:blank. A word after tab that is not a known action is
  // taken as a tab id, so b2 means a switch. In a task, wait=1 arrives as the number 1, not as a
  // string.
  const std::vector<Case> cases = {
      {{"browser", "tab", "new"}, "browser.tab.new", {{"url", "about:blank"}}},
      {{"browser", "open", "--url=https://y", "--engine", "chromium"}, "browser.open",
       {{"url", "https://y"}, {"engine", "chromium"}}},
      {{"browser", "tab", "close", "b1"}, "browser.tab.close", {{"browser_id", "b1"}}},
      {{"browser", "tab", "b2"}, "browser.tab.switch", {{"browser_id", "b2"}}},
      {{"browser", "tabs"}, "browser.list", Json::object()},
      {{"browser", "engine"}, "browser.engine.get", Json::object()},
      {{"browser", "profile", "use", "work"}, "browser.profile.use", {{"profile", "work"}}},
      {{"browser", "task", "check", "wait=1"}, "browser.task", {{"task", "check"}, {"wait", 1}}},
  };
  // The bundle path has no dev-browser in it, so commands for this app must take the plain
  // mapping.
  FakeApp& other = home.app("other", json_text("{}"), "", "/x", false);
  for (const auto& c : cases) {
    app.forget();
    run = home.run(c.words, {"QUILLMORET_SOCKET_PATH=" + other.socket()});
    EXPECT_EQ(run.status, 0) << words_text(c.words) << run.err;
    auto calls = other.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back()["method"], c.method) << words_text(c.words);
    // An empty params object compares nothing, so such rows check the method alone.
    for (const auto& [k, v] : c.params.items()) EXPECT_EQ(calls.back()["params"][k], v) << words_text(c.words);
  }
  run = home.run({"browser", "open"}, {"QUILLMORET_SOCKET_PATH=" + other.socket()});
  EXPECT_EQ(run.status, 2);
  // Unlike a new tab, open has no default address, so a missing one is a usage error.
  EXPECT_EQ(run.err, "usage: dev browser open <url>\n");
  run = home.run({"browser"}, {"QUILLMORET_SOCKET_PATH=" + other.socket()});
  EXPECT_EQ(run.out.rfind("usage: dev browser <command>", 0), 0u);
}

// Takes the requirements away and adds them one at a time: first no server script, then the script
// without Node, then both. Each stage must give its own message.
TEST(SystemScriptHandOver, ComputerAndDeviceMcpNeedTheirScriptAndNode) {
  ScriptHome home;
  const std::string bundle = home.file("Q.app");
  // The device answers are one success with text for both streams and one error whose message is
  // empty.
  FakeApp& app = home.app("a", json_text(R"({"device.command": [
      {"result": {"stdout": "tapped\n", "stderr": "slow\n"}}, {"error": {"message": "", "code": 1}}],
      "computer.command": [{"result": {"name": "desktop"}}]})"), "", bundle);
  const std::string resources = bundle + "/Contents/Resources";
  const std::string node_dir = home.file("nodebin");
  const std::string record = home.file("node.rec");
  const std::vector<std::string> no_node = {"PATH=/usr/local/sbin:/bin:" + home.file("none")};
  auto run = home.run({"computer", "mcp"}, no_node);
  EXPECT_EQ(run.status, 1);
  // The bundle has no Resources directory yet, so the missing server is what gets reported.
  EXPECT_EQ(run.err, "error: computer MCP is missing from this app bundle\n");
  run = home.run({"device", "mcp"}, no_node);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: device MCP server is missing from this app bundle\n");
  ASSERT_EQ(::system(("mkdir -p '" + resources + "' '" + node_dir + "'").c_str()), 0);
  // Besides the two servers, the bundle needs dev-system.bash, whose path is passed to the server
  // through the environment.
  for (const char* name : {"computer-mcp.mjs", "device-mcp.mjs", "dev-system.bash"}) {
    write_text(resources + "/" + name, "// stand-in\n");
  }
  // python3 and bash stay reachable without node.
  const std::string tools = home.file("tools");
  ASSERT_EQ(::mkdir(tools.c_str(), 0700), 0);
  // Only these programs are linked, so a Node installed elsewhere on the machine cannot be found
  // through this PATH.
  for (const char* name : {"python3", "bash", "sh", "mktemp", "dirname", "basename", "readlink", "env", "grep", "sort"}) {
    ::symlink((std::string("/usr/bin/") + name).c_str(), (tools + "/" + name).c_str());
  }
  const std::vector<std::string> without_node = {"PATH=" + tools};
  run = home.run({"computer", "mcp"}, without_node);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: computer MCP requires Node.js\n");
  run = home.run({"device", "mcp"}, without_node);
  EXPECT_EQ(run.err, "error: device MCP requires Node.js\n");
  // The recording fixture takes the name node, so the test sees what would be run without needing
  // a real Node.
  ASSERT_EQ(::symlink(fixture_path("record-run").c_str(), (node_dir + "/node").c_str()), 0);
  const std::vector<std::string> with_node = {"PATH=" + node_dir + ":" + tools, "QM_RECORD_FILE=" + record};
  run = home.run({"computer", "mcp"}, with_node);
  EXPECT_EQ(run.status, 0) << run.err;
  std::string seen = slurp(record);
  // The server file from the bundle must be passed to node as an argument.
  EXPECT_NE(seen.find("arg=" + resources + "/computer-mcp.mjs\n"), std::string::npos) << seen;
  // The server gets the path of the bundle's own script, so its calls back use the copy that
  // belongs to the same app.
  EXPECT_NE(seen.find("QUILLMORET_COMPUTER_DEV_SCRIPT=" + resources + "/dev-system.bash\n"), std::string::npos);
  EXPECT_NE(seen.find("QUILLMORET_SOCKET_PATH=" + app.socket() + "\n"), std::string::npos) << seen;
  run = home.run({"device", "mcp"}, with_node);
  seen = slurp(record);
  EXPECT_NE(seen.find("arg=" + resources + "/device-mcp.mjs\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("QUILLMORET_DEVICE_DEV_SCRIPT=" + resources + "/dev-system.bash\n"), std::string::npos);

  // The request forms.
  app.forget();
  run = home.run({"device", "click", "@e3"}, socket_env(app));
  EXPECT_EQ(run.status, 0) << run.err;
  // The two text fields go to their own streams as they are, not as JSON.
  EXPECT_EQ(run.out, "tapped\n");
  EXPECT_EQ(run.err, "slow\n");
  run = home.run({"device", "app-open", "my.app.id"}, socket_env(app));
  EXPECT_EQ(run.status, 1);
  // The answer's message is empty, so a general text takes its place and the user does not see a
  // bare "error:".
  EXPECT_EQ(run.err, "error: Device command failed\n");
  auto calls = app.calls();
  EXPECT_EQ(calls[0]["params"]["argv"], (Json{"click", "@e3"}));
  // app-open is renamed to open on the way, while click above passes through unchanged.
  EXPECT_EQ(calls[1]["params"]["argv"], (Json{"open", "my.app.id"}));
  run = home.run({"device", "open", "platform=ios", "id=123", "--focus"}, socket_env(app));
  // Plain open with key=value words has a method of its own and is not sent as a device command.
  // The id stays the string "123", unlike the number made from wait=1 in the browser task.
  EXPECT_EQ(app.calls().back()["method"], "device.open");
  EXPECT_EQ(app.calls().back()["params"]["id"], "123");
  EXPECT_EQ(app.calls().back()["params"]["focus"], true);
  run = home.run({"computer", "screenshot", "--id", "c1"}, socket_env(app));
  EXPECT_EQ(run.out, "{\n  \"name\": \"desktop\"\n}\n");
  // The words after computer are forwarded as a list, with --id left in place for the app to read.
  EXPECT_EQ(app.calls().back()["params"]["argv"], (Json{"screenshot", "--id", "c1"}));
  for (const auto& [words, err] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"device", "run"}, "error: dev device run requires an agent-device command\n"},
           {{"device", "fly"}, "error: unknown device command: fly\n"}}) {
    // An unfinished or unknown device command ends with 2, as other wrong use does.
    run = home.run(words, socket_env(app));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, err);
  }
  run = home.run({"device", "--help"});
  EXPECT_EQ(run.out.rfind("dev device - Simulators and emulators on the agent's execution host\n\nUsage:\n", 0), 0u);
}

// Most Slack words go to the program named in QUILLMORET_SLACK_CLI, but tasks is a request to the
// app.
TEST(SystemScriptHandOver, SlackRunsThePluginAndReturnsItsStatus) {
  ScriptHome home;
  FakeApp& app = home.app("a", json_text(R"({"slack.tasks": [{"result": {"tasks": []}}]})"));
  const std::string record = home.file("slack.rec");
  auto run = home.run({"slack", "send", "--channel", "C1", "hi there"},
                      {"QUILLMORET_SLACK_CLI=" + fixture_path("record-args"), "QM_RECORD_FILE=" + record, "QM_EXIT=5"});
  EXPECT_EQ(run.status, 5);
  // The fixture writes one argument per line, so "hi there" on one line shows that it was passed
  // on as a single argument.
  EXPECT_EQ(slurp(record), "send\n--channel\nC1\nhi there\n");
  // An empty variable counts as not set.
  run = home.run({"slack", "send", "--channel", "C1", "hi"}, {"QUILLMORET_SLACK_CLI="});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "error: attach the Slack plugin and start a new agent run (QUILLMORET_SLACK_CLI is not set).\n");
  run = home.run({"slack"});
  EXPECT_EQ(run.status, 0);
  // The 25 characters are the first usage line, its newline and one space, which shows that an
  // indented line follows.
  EXPECT_EQ(run.out.substr(0, 25), "usage: dev slack status\n ");
  // The variable's name must stay in the help text as written; a shell that expanded it would
  // print a path or nothing.
  EXPECT_NE(run.out.find("available at \"$QUILLMORET_SLACK_CLI\"; run"), std::string::npos);
  // An option without its value, an incomplete listener command and an unknown option all count as
  // wrong use.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"slack", "tasks", "--channel"}, {"slack", "listener", "--channel", "C"}, {"slack", "tasks", "--x"}}) {
    run = home.run(words, socket_env(app));
    EXPECT_EQ(run.status, 2) << words_text(words);
  }
  run = home.run({"slack", "tasks", "--channel=C9"}, socket_env(app));
  EXPECT_EQ(run.status, 0) << run.err;
  // No plugin variable is given in this run, and the request still reaches the app with the
  // channel from the equals form.
  EXPECT_EQ(app.calls().back()["params"]["channel"], "C9");
}

}  // namespace
}  // namespace qm::test
