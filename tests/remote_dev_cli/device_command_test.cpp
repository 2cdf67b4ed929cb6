// `dev device` run as `dev` against a daemon stand-in that records what it
// is sent and answers each method as the test scripts it: the words, their
// requests, their output and status, and the failures of each step.
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "remote_dev_cli/dev_fixture.h"
#include "remote_dev_cli/device.h"

namespace qm::test {
namespace {

// Taken from the program's own source, so the tests check where the help is printed and not how it
// is worded.
const std::string kHelp(dev::device_help_text());
const std::string kContextError = "dev: Open device viewers from an Quillmoret remote terminal or Chat.\n";
// Has the form of a UUID because `dev` refuses a viewer tab id of another form, such as "tab-1".
const std::string kViewerTab = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The layout `dev` prints its results in: two spaces of indent, keys in sorted order and a newline
// at the end.
std::string pretty(const Json& value) { return value.dump(2) + "\n"; }

// The requests carry the folder `dev` runs in, which is expected to be the test's own.
std::string working_folder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// A stand-in daemon whose answers are set per method: {"result": …} or
// {"error": …}. Methods without an answer get "Method not found".
class ScriptedDaemon {
 public:
  explicit ScriptedDaemon(const DevHome& home)
      : daemon_(home.file("d.sock"), [this](const Json& request) -> std::vector<Json> {
          // The reply repeats the request's id, as JSON-RPC requires for matching the two.
          Json reply = {{"jsonrpc", "2.0"}, {"id", request["id"]}};
          std::lock_guard<std::mutex> guard(lock_);
          auto found = answers_.find(request.value("method", ""));
          if (found == answers_.end()) {
            reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
          } else {
            // Merges the scripted member into the top level of the reply, so an outcome must be a
            // whole {"result": …} or {"error": …} object. The ok helper builds the first kind.
            reply.update(found->second);
          }
          return {reply};
        }) {}

  // An answer stays in force for later requests until it is replaced. The lock is needed because
  // the daemon's handler reads the same map.
  void answer(const std::string& method, const Json& outcome) {
    std::lock_guard<std::mutex> guard(lock_);
    answers_[method] = outcome;
  }
  // The requests since the last call, as method and params.
  std::vector<std::pair<std::string, Json>> take() {
    std::vector<std::pair<std::string, Json>> seen;
    // The daemon returns its whole history, so taken_ marks how far earlier calls have read. A
    // call whose result is ignored therefore serves to discard old requests. Missing params read
    // as null.
    const auto all = daemon_.requests();
    for (size_t i = taken_; i < all.size(); ++i) seen.emplace_back(all[i]["method"], all[i].value("params", Json()));
    taken_ = all.size();
    return seen;
  }
  std::string socket_env() const { return "QUILLMORET_SOCKET_PATH=" + daemon_.socket_path(); }

 private:
  // The lock and the map are declared before the daemon, because its handler uses both. They are
  // built before it starts and destroyed after it has stopped.
  std::mutex lock_;
  std::map<std::string, Json> answers_;
  FakeDaemon daemon_;
  size_t taken_ = 0;
};

Json ok(const Json& result) { return {{"result", result}}; }

// A complete answer to device.open. Tests that need a faulty one change a fresh copy, so one case
// cannot affect the next.
Json open_result() {
  return Json::parse(R"({
    "device": {"id": "SIM-1", "platform": "ios", "name": "iPhone 17", "session": "qm-sim-1", "booted": true},
    "port": 41234,
    "token": "aaaa",
    "agent_cli": "/state/tools/agent-device.mjs",
    "node": "/opt/node/bin/node"})");
}

class DevDevice : public ::testing::Test {
 protected:
  // Runs as if inside a terminal unless another environment is given. The daemon's socket is added
  // in either case, so passing {} removes the terminal but not the connection.
  ProgramRun run(const std::vector<std::string>& words, std::vector<std::string> env = {"QUILLMORET_TERMINAL_ID=term-1"}) {
    env.push_back(daemon_.socket_env());
    return home_.run(words, env);
  }
  ProgramRun run_device(std::vector<std::string> words, std::vector<std::string> env = {"QUILLMORET_TERMINAL_ID=term-1"}) {
    words.insert(words.begin(), "device");
    return run(words, std::move(env));
  }

  // The home must come before the daemon, whose socket file is created inside it.
  DevHome home_;
  ScriptedDaemon daemon_{home_};
};

TEST_F(DevDevice, HelpAndMalformedCommandsSendNothing) {
  struct Case {
    std::vector<std::string> words;
    int status;
    std::string out;
    std::string err;
    // Cases that leave this out run inside a terminal. An explicit {} is an empty environment and
    // not this default, which is how the first context error below comes about.
    std::vector<std::string> env = {"QUILLMORET_TERMINAL_ID=term-1"};
  };
  const std::string help_line = kHelp + "\n";
  // Help wins over the words around it, as in "--help list", and goes to standard output with
  // status 0. Command names are case-sensitive, so "List" is unknown. An unknown word is named in
  // the message, while a missing one gets the help text alone. The incomplete commands print plain
  // text even with --json.
  const std::vector<Case> cases = {
      {{"device"}, 0, help_line, ""},
      {{"device", "help"}, 0, help_line, ""},
      {{"device", "--help", "list"}, 0, help_line, ""},
      {{"device", "-h"}, 0, help_line, ""},
      {{"help", "device"}, 0, help_line, ""},
      {{"--json", "device"}, 0, help_line, ""},
      {{"device", "frobnicate"}, 1, "", "dev: Unknown device command: frobnicate. " + kHelp + "\n"},
      {{"device", "List"}, 1, "", "dev: Unknown device command: List. " + kHelp + "\n"},
      {{"device", "open", "ios", "SIM-1"}, 1, "", "dev: Unknown device argument: ios. " + kHelp + "\n"},
      {{"device", "open", "platform=ios", "--Focus"}, 1, "", "dev: Unknown device argument: --Focus. " + kHelp + "\n"},
      {{"device", "open", "platform=ios"}, 1, "", "dev: " + kHelp + "\n"},
      {{"device", "open", "id=SIM-1", "--focus"}, 1, "", "dev: " + kHelp + "\n"},
      {{"device", "open"}, 1, "", "dev: " + kHelp + "\n"},
      {{"device", "run"}, 1, "", "dev: " + kHelp + "\n"},
      {{"--json", "device", "run"}, 1, "", "dev: " + kHelp + "\n"},
      // Viewer commands need a terminal or Chat; empty variables count as unset.
      {{"device", "open", "platform=ios", "id=SIM-1"}, 1, "", kContextError, {}},
      {{"device", "open", "platform=ios", "id=SIM-1"}, 1, "", kContextError,
       {"QUILLMORET_TERMINAL_ID=", "QUILLMORET_CHAT_RUN_ID=", "QUILLMORET_WORKTREE_PATH=/w"}},
      {{"device", "close"}, 1, "", kContextError, {"QUILLMORET_WORKSPACE_ID=ws-1"}},
  };
  for (const auto& c : cases) {
    std::string line = "dev";
    for (const auto& w : c.words) line += " " + w;
    auto result = run(c.words, c.env);
    EXPECT_EQ(result.status, c.status) << line;
    EXPECT_EQ(result.out, c.out) << line;
    EXPECT_EQ(result.err, c.err) << line;
    // Proves the refusal came before the daemon was contacted, and also leaves nothing behind for
    // the next case.
    EXPECT_TRUE(daemon_.take().empty()) << line;
  }
}

TEST_F(DevDevice, ListAndAutomationWordsPrintTheDaemonsAnswer) {
  const Json listing = Json::parse(R"({"errors": ["The Android SDK is missing."],
      "devices": [{"name": "iPhone 17", "id": "SIM-1", "platform": "ios", "booted": true}]})");
  daemon_.answer("device.list", ok(listing));
  // From any shell: no terminal needed.
  auto result = run_device({"list"}, {});
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, pretty(listing));
  // Pins the layout literally, independent of the pretty helper: "devices" comes before "errors"
  // although the answer lists them the other way round. Finding the text at position 0 means the
  // output starts with it.
  EXPECT_EQ(result.out.rfind("{\n  \"devices\": [\n    {\n      \"booted\": true,", 0), 0u) << result.out;
  // The request carries an empty params object rather than leaving params out.
  EXPECT_EQ(daemon_.take(), (std::vector<std::pair<std::string, Json>>{{"device.list", Json::object()}}));

  // Neither stream ends in a newline here. The text output below has one after each.
  daemon_.answer("device.command", ok({{"stdout", "- button \"Log in\" @e1"}, {"stderr", "note: slow"},
                                       {"exitCode", 0}, {"platform", "ios"}, {"deviceId", "SIM-1"}}));
  const std::string cwd = working_folder();
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    Json argv;
    std::string owner;
  };
  // The words after `device` go through as argv, with two exceptions: a leading "run" is dropped,
  // and a leading "app-open" becomes "open". In "click app-open" the second word stays as it is.
  // The owner is the terminal id, or "chat:" and the run id when the terminal is unset or empty,
  // or "desktop" when there is neither.
  const std::vector<Case> cases = {
      {{"device", "snapshot", "-i"}, {"QUILLMORET_TERMINAL_ID=term-1"}, {"snapshot", "-i"}, "term-1"},
      {{"device", "app-open", "com.example.app", "--foreground"}, {"QUILLMORET_TERMINAL_ID=term-1"},
       {"open", "com.example.app", "--foreground"}, "term-1"},
      {{"device", "click", "app-open"}, {"QUILLMORET_CHAT_RUN_ID=run-7"}, {"click", "app-open"}, "chat:run-7"},
      {{"device", "run", "help", "click"}, {"QUILLMORET_TERMINAL_ID=", "QUILLMORET_CHAT_RUN_ID=run-7"},
       {"help", "click"}, "chat:run-7"},
      {{"device", "run", "snapshot"}, {}, {"snapshot"}, "desktop"},
  };
  for (const auto& c : cases) {
    result = run(c.words, c.env);
    EXPECT_EQ(result.status, 0) << c.argv << result.err;
    EXPECT_EQ(result.out, "- button \"Log in\" @e1\n") << c.argv;
    EXPECT_EQ(result.err, "note: slow\n") << c.argv;
    EXPECT_EQ(daemon_.take(), (std::vector<std::pair<std::string, Json>>{
                                  {"device.command", {{"owner", c.owner}, {"argv", c.argv}, {"cwd", cwd}}}}));
  }

  // JSON output copies the five members, null when absent.
  result = run({"--json", "device", "snapshot", "-i"});
  EXPECT_EQ(result.status, 0) << result.err;
  // The members are renamed on the way out: exitCode becomes exit_code and deviceId becomes
  // device_id.
  EXPECT_EQ(result.out, "{\n  \"device_id\": \"SIM-1\",\n  \"exit_code\": 0,\n  \"platform\": \"ios\",\n"
                        "  \"stderr\": \"note: slow\",\n  \"stdout\": \"- button \\\"Log in\\\" @e1\"\n}\n");
  EXPECT_EQ(result.err, "");
  // Leaves out the platform and device id and gives stderr as a number. JSON output keeps that
  // number and writes null for the two missing members.
  daemon_.answer("device.command", ok({{"stdout", ""}, {"stderr", 3}, {"exitCode", 1}}));
  result = run({"--json", "device", "run", "wait", "1"});
  EXPECT_EQ(result.out, pretty({{"stdout", ""}, {"stderr", 3}, {"exit_code", 1}, {"platform", nullptr},
                                {"device_id", nullptr}}));
  // As text, an empty or non-text stream prints nothing.
  result = run_device({"wait", "1"});
  // The answer still holds exitCode 1, yet the command ends with 0: the tool's exit code is
  // reported in JSON output but does not become the status of `dev`.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");

  // The daemon's failure is the message, and nothing reaches standard output.
  daemon_.take();
  daemon_.answer("device.command", {{"error", {{"code", -32060}, {"message", "Open a device first."}}}});
  daemon_.answer("device.list", {{"error", {{"code", -32060}, {"message", "Device bridge startup timed out."}}}});
  for (const auto& [words, message] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"snapshot"}, "Open a device first."}, {{"list"}, "Device bridge startup timed out."}}) {
    result = run_device(words);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "dev: " + message + "\n");
  }
}

TEST_F(DevDevice, OpenSelectsTheDeviceThenAsksTheAppForItsViewer) {
  daemon_.answer("device.open", ok(open_result()));
  daemon_.answer("terminal.control", ok({{"browser_id", kViewerTab}}));
  const std::string cwd = working_folder();
  const std::string quick_start =
      "Use dev device apps to find an app ID, then dev device app-open <app-id> --foreground. Inspect with dev "
      "device snapshot -i; interact with dev device click @eN, fill @eN <text>, type <text>, or swipe <x1> <y1> "
      "<x2> <y2>. Capture evidence with dev device screenshot <path>. The agent-device command above also works "
      "directly when given its pinned flags.";
  // The node path, the CLI path, the device id and the session are quoted for the shell, while the
  // platform is not. An iOS device is named with --udid and an Android one with --serial.
  const std::string printed = pretty(
      {{"device_id", "SIM-1"},
       {"platform", "ios"},
       {"browser_id", kViewerTab},
       {"agent_device_command",
        "'/opt/node/bin/node' '/state/tools/agent-device.mjs' <command> --platform ios --udid 'SIM-1' --session "
        "'qm-sim-1'"},
       {"agent_device_quick_start", quick_start}});
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> env;
    Json open;     // the device.open params
    Json control;  // the terminal.control params
  };
  // The port, token, device id and name come from the device.open answer, so the second request
  // cannot be built until the first has succeeded. Each case adds its own context to these
  // members.
  const Json viewer = {{"action", "device_open"}, {"cwd", cwd},          {"port", 41234},
                       {"token", "aaaa"},         {"device_id", "SIM-1"}, {"device_name", "iPhone 17"}};
  // Takes the base by value, so the shared viewer object stays unchanged between cases.
  auto with = [](Json base, const Json& more) {
    base.update(more);
    return base;
  };
  // A repeated word replaces the earlier one, so id=OTHER gives way to id=SIM-1, and flags may
  // stand between the words. An unset or empty worktree path is sent as a null scope to
  // device.open but left out altogether in terminal.control.
  const std::vector<Case> cases = {
      {{"open", "platform=ios", "id=SIM-1"},
       {"QUILLMORET_TERMINAL_ID=term-1"},
       {{"platform", "ios"}, {"id", "SIM-1"}, {"owner", "term-1"}, {"scope", nullptr}},
       with(viewer, {{"terminal_id", "term-1"}, {"focus", false}})},
      {{"open", "id=OTHER", "--json", "--focus", "platform=ios", "id=SIM-1"},
       {"QUILLMORET_TERMINAL_ID=term-1", "QUILLMORET_WORKTREE_PATH=/home/dev/tree", "QUILLMORET_WORKSPACE_ID=ws-2"},
       {{"platform", "ios"}, {"id", "SIM-1"}, {"owner", "term-1"}, {"scope", "/home/dev/tree"}},
       with(viewer, {{"terminal_id", "term-1"}, {"worktree_path", "/home/dev/tree"}, {"workspace_id", "ws-2"},
                     {"focus", true}})},
      // Empty values go to the daemon, which refuses them.
      {{"open", "platform=", "id="},
       {"QUILLMORET_CHAT_RUN_ID=run-7", "QUILLMORET_WORKTREE_PATH="},
       {{"platform", ""}, {"id", ""}, {"owner", "chat:run-7"}, {"scope", nullptr}},
       with(viewer, {{"chat_run_id", "run-7"}, {"focus", false}})},
  };
  for (const auto& c : cases) {
    auto result = run_device(c.words, c.env);
    EXPECT_EQ(result.status, 0) << c.open << result.err;
    // The same text is expected for all three cases, even the one that asks with empty values,
    // because the output is built from the daemon's answer and not from the words given.
    EXPECT_EQ(result.out, printed) << c.open;
    EXPECT_EQ(result.err, "");
    // Checks the order as well as the content: the device is opened before the app is asked for a
    // viewer.
    EXPECT_EQ(daemon_.take(), (std::vector<std::pair<std::string, Json>>{{"device.open", c.open},
                                                                           {"terminal.control", c.control}}));
  }

  // Quotes in the paths, the device id and the session; Android's serial.
  Json quoted = open_result();
  // A single quote cannot be escaped inside single quotes, so the quoted text is closed, the quote
  // is added in double quotes, and the text is opened again: it's becomes 'it'"'"'s'.
  quoted["node"] = "/opt/it's/node";
  quoted["agent_cli"] = "/state/o'k/agent-device.mjs";
  // Replaces the whole device object, so the name and the booted flag are gone too.
  quoted["device"] = {{"id", "emu'5554"}, {"platform", "android"}, {"session", "s'1"}};
  daemon_.answer("device.open", ok(quoted));
  auto result = run_device({"open", "platform=android", "id=emu'5554"});
  ASSERT_EQ(result.status, 0) << result.err;
  const Json shown = Json::parse(result.out);
  EXPECT_EQ(shown["agent_device_command"],
            "'/opt/it'\"'\"'s/node' '/state/o'\"'\"'k/agent-device.mjs' <command> --platform android --serial "
            "'emu'\"'\"'5554' --session 's'\"'\"'1'");
  EXPECT_EQ(shown["device_id"], "emu'5554");
  EXPECT_EQ(shown["platform"], "android");
  // No name in the device: none in the viewer request.
  const auto seen = daemon_.take();
  // Stops here if the second request is missing, since the next line indexes it.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[1].second.contains("device_name"));
}

TEST_F(DevDevice, OpenReportsEachMissingPartOfTheAnswers) {
  struct Case {
    std::string what;
    std::function<void(Json&)> change;  // to the device.open result
    Json viewer;                         // the app's answer
    std::string message;
    // Also shows when a part is checked. The port, token, device id, platform, CLI and Node
    // runtime are verified before the app is asked, so a fault there leaves one request. The
    // session is checked after the app has answered, so its absence leaves two.
    size_t requests;  // 1: no viewer was asked for
  };
  const Json tab = {{"browser_id", kViewerTab}};
  // A part of the wrong type counts as missing: -1 or "41234" as port, 1 as platform and null as
  // node give the same messages as leaving the part out. A viewer tab id must be text in the form
  // of a UUID.
  const std::vector<Case> cases = {
      {"port", [](Json& r) { r.erase("port"); }, tab, "Device bridge returned no port", 1},
      {"negative port", [](Json& r) { r["port"] = -1; }, tab, "Device bridge returned no port", 1},
      {"port as text", [](Json& r) { r["port"] = "41234"; }, tab, "Device bridge returned no port", 1},
      {"token", [](Json& r) { r.erase("token"); }, tab, "Device bridge returned no viewer session", 1},
      {"device id", [](Json& r) { r["device"].erase("id"); }, tab, "Device bridge returned no device id", 1},
      {"no device", [](Json& r) { r.erase("device"); }, tab, "Device bridge returned no device id", 1},
      {"platform", [](Json& r) { r["device"]["platform"] = 1; }, tab, "Device bridge returned no platform", 1},
      {"cli", [](Json& r) { r.erase("agent_cli"); }, tab, "Device bridge returned no CLI", 1},
      {"node", [](Json& r) { r["node"] = nullptr; }, tab, "Device bridge returned no Node runtime", 1},
      {"browser id", [](Json&) {}, Json::object(), "The owning Quillmoret app did not confirm a device viewer tab.", 2},
      {"browser id not a UUID", [](Json&) {}, {{"browser_id", "tab-1"}},
       "The owning Quillmoret app did not confirm a device viewer tab.", 2},
      {"browser id a number", [](Json&) {}, {{"browser_id", 7}},
       "The owning Quillmoret app did not confirm a device viewer tab.", 2},
      {"session", [](Json& r) { r["device"].erase("session"); }, tab, "Device bridge returned no automation session", 2},
  };
  for (const auto& c : cases) {
    Json result = open_result();
    c.change(result);
    daemon_.answer("device.open", ok(result));
    daemon_.answer("terminal.control", ok(c.viewer));
    auto run = run_device({"open", "platform=ios", "id=SIM-1"});
    EXPECT_EQ(run.status, 1) << c.what;
    // Nothing may be printed before the failure, even in the cases where the device was already
    // opened.
    EXPECT_EQ(run.out, "") << c.what;
    EXPECT_EQ(run.err, "dev: " + c.message + "\n") << c.what;
    EXPECT_EQ(daemon_.take().size(), c.requests) << c.what;
  }

  // Failed requests come back unchanged.
  daemon_.answer("device.open", {{"error", {{"code", -32060}, {"message", "Device was not found on this host."}}}});
  auto run = run_device({"open", "platform=ios", "id=SIM-9"});
  EXPECT_EQ(run.err, "dev: Device was not found on this host.\n");
  EXPECT_EQ(daemon_.take().size(), 1u);
  // Puts a good first answer back, so that the failure below can come from the second request
  // alone.
  daemon_.answer("device.open", ok(open_result()));
  daemon_.answer("terminal.control",
                 {{"error", {{"code", -32005}, {"message", "The Quillmoret client that owns this terminal is not connected"}}}});
  run = run_device({"open", "platform=ios", "id=SIM-1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "dev: The Quillmoret client that owns this terminal is not connected\n");
}

TEST_F(DevDevice, CloseEndsTheSessionThenTheViewer) {
  struct Case {
    Json closed;  // the device.close result
    Json viewer;  // the app's answer
    int status;
    std::string out;
    std::string err;
  };
  // For the daemon's two flags anything but a true boolean is printed as false, so "yes" and 1 do
  // not fail the command. The app's viewer_closed is stricter: true and false are both accepted,
  // but the text "true" or a missing member is an error, with nothing printed.
  const std::vector<Case> cases = {
      {{{"closed", true}, {"platform", "ios"}, {"deviceId", "SIM-1"}, {"shutdown", true}},
       {{"viewer_closed", true}}, 0, "{\"closed\":true,\"shutdown\":true,\"viewer_closed\":true}\n", ""},
      {Json::object(), {{"viewer_closed", false}}, 0, "{\"closed\":false,\"shutdown\":false,\"viewer_closed\":false}\n", ""},
      {{{"closed", "yes"}, {"shutdown", 1}}, {{"viewer_closed", true}}, 0,
       "{\"closed\":false,\"shutdown\":false,\"viewer_closed\":true}\n", ""},
      {{{"closed", true}}, {{"viewer_closed", "true"}}, 1, "",
       "dev: The owning Quillmoret app did not confirm closing the device viewer.\n"},
      {{{"closed", true}}, Json::object(), 1, "",
       "dev: The owning Quillmoret app did not confirm closing the device viewer.\n"},
  };
  for (const auto& c : cases) {
    daemon_.answer("device.close", ok(c.closed));
    daemon_.answer("terminal.control", ok(c.viewer));
    // Words after close are ignored.
    auto run = run_device({"close", "--now"}, {"QUILLMORET_TERMINAL_ID=term-1", "QUILLMORET_WORKTREE_PATH=/w"});
    EXPECT_EQ(run.status, c.status) << c.closed;
    EXPECT_EQ(run.out, c.out) << c.closed;
    EXPECT_EQ(run.err, c.err) << c.closed;
    // The session is released before the viewer is closed. The first request names just the owner,
    // and the worktree path goes to the app alone.
    EXPECT_EQ(daemon_.take(),
              (std::vector<std::pair<std::string, Json>>{
                  {"device.close", {{"owner", "term-1"}}},
                  {"terminal.control",
                   {{"action", "device_close"}, {"cwd", working_folder()}, {"terminal_id", "term-1"},
                    {"worktree_path", "/w"}}}}));
  }
  // A failed release asks no viewer to close.
  daemon_.answer("device.close", {{"error", {{"code", -32060}, {"message", "Cannot reach device bridge: refused"}}}});
  auto run = run_device({"close"});
  EXPECT_EQ(run.err, "dev: Cannot reach device bridge: refused\n");
  // Just the failed device.close was sent.
  EXPECT_EQ(daemon_.take().size(), 1u);
}

// `dev device mcp` on a stand-in Node 22 found on PATH: the staged server
// is its only argument, the streams are ours, the child starts clean of
// what `dev` inherited, and its exit status is reported.
TEST_F(DevDevice, McpRunsTheStagedServerOnNode) {
  const std::string bin = home_.file("nodebin");
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(fixture_path("fake-node").c_str(), (bin + "/node").c_str()), 0);
  const std::string record = home_.file("node.rec");
  const std::string state = home_.path() + "/.quillmoret/device-bridge";
  auto env = [&](const char* status) {
    return std::vector<std::string>{"HOME=" + home_.path(), "PATH=" + bin + ":/usr/bin:/bin",
                                    "QUILLMORET_RUNNING_TESTS=1", "QM_RECORD_FILE=" + record,
                                    std::string("QM_EXIT=") + status};
  };
  // Goes through the with-signals-set launcher, which gets the `dev` path and its words as
  // arguments. The ping is fed to standard input.
  auto result = run_program_once({fixture_path("with-signals-set"), home_.program(), "device", "mcp"}, env("0"),
                                 "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(result.status, 0) << result.err;
  // The line sent on standard input comes back on standard output, so both streams reach the
  // server without `dev` changing them.
  EXPECT_EQ(result.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n");
  EXPECT_EQ(result.err, "");
  // Zero masks mean that the child has no signal blocked or ignored, and descriptor 9 must not be
  // open in it. The single arg line shows that the server's path is the one argument.
  EXPECT_EQ(slurp(record), "arg=" + state + "/device-mcp.mjs\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"
                           "fd9=closed\n");
  // The temporary HOME is new, so this run created the folder, open to its owner alone.
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_NE(slurp(state + "/device-mcp.mjs").find("toolDefinitions"), std::string::npos);

  result = run_program_once({home_.program(), "device", "mcp"}, env("3"));
  // The child's status 3 is not passed on: `dev` ends with 1 and gives the number in its message.
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.err, "dev: Device MCP exited with exit status: 3\n");
}

}  // namespace
}  // namespace qm::test
