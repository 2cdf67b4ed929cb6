// The one-shot forwarders run as the real program against a real daemon or a
// scripted one; their pure helpers as functions.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "browser_remote/names.h"
#include "main/forwarders.h"
#include "support/computer_host_support.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The checks are EXPECTs, so a broken reply is recorded as a failure and the caller goes on with a
// null Json.
Json parse_line(const std::string& out) {
  EXPECT_FALSE(out.empty());
  if (!out.empty()) {
    // Calling back() on an empty string is undefined, hence the guard.
    EXPECT_EQ(out.back(), '\n');
  }
  auto parsed = parse_json_strict(out);
  EXPECT_TRUE(parsed) << out;
  return parsed ? *parsed : Json();
}

// The reply carries the request's own id, or null when the request had none, so that it can be
// matched to its request.
Json rpc_result(const Json& request, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", request.value("id", Json())}, {"result", std::move(result)}};
}

// What the forwarder makes of the code depends on the mode: dev-rpc-stdio prints -32006 as
// received, while browser-rpc-stdio turns -32061 into -32003 and keeps the message.
Json rpc_error(const Json& request, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", request.value("id", Json())}, {"error", {{"code", code}, {"message", message}}}};
}

// Requests other than the probe's session/info.
std::vector<Json> calls(const FakeDaemon& fake) {
  // Holds copies in the order of fake.requests(), which the tests rely on when they index sent[0],
  // sent[1] and sent[2]. References such as `control` and `params` point into the returned vector,
  // so it has to stay alive beside them.
  std::vector<Json> out;
  for (const auto& r : fake.requests()) {
    if (r.value("method", "") != "session/info") out.push_back(r);
  }
  return out;
}

// Gives each test its own directory and socket path. Nothing listens on that path until the test
// creates a FakeDaemon there, so a test without one exercises the forwarder with no daemon.
struct ForwarderTest : ::testing::Test {
  TempDir home{"qmf"};
  // Built from `home`, so it must be declared after it: members are initialised in declaration
  // order.
  std::string socket = home.file("f.sock");
  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    extra.push_back("QUILLMORET_SOCKET_PATH=" + socket);
    return test_environment(home.path(), extra);
  }
  // Each call starts a new process with the mode as its single argument, so two runs in a test
  // share only what the daemon and the home directory keep.
  ProgramRun run(const std::string& mode, const std::string& input, std::vector<std::string> extra = {}) const {
    return run_program_once({binary_path(), mode}, env(std::move(extra)), input);
  }
};

// The real daemon proves the whole path and the exact output line; the fake then shows which
// request a ping turns into, which the output cannot tell.
TEST_F(ForwarderTest, DevPingAsksTheRealDaemonForSessionInfo) {
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  auto r = run_program_once({binary_path(), "dev-rpc-stdio"},
                            test_environment(daemon.home(), {"QUILLMORET_SOCKET_PATH=" + daemon.socket_path()}),
                            R"({"id":"p1","method":"ping"})");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":\"p1\",\"ok\":true,\"result\":{\"pong\":true}}\n");

  FakeDaemon fake(socket);
  r = run("dev-rpc-stdio", R"({"id":3,"method":"ping"})");
  // Uses requests() and not calls(), because calls() drops session/info, the very request expected
  // here. The count of one also shows that nothing else is sent for a ping.
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0]["method"], "session/info");
  EXPECT_EQ(fake.requests()[0]["params"], Json::object());
}

// No daemon is created, so the connection fails. That is still an answer to the caller: status 0
// and a JSON line with the request's id.
TEST_F(ForwarderTest, DevPrintsTheErrorObjectWhenNoDaemonAnswers) {
  auto r = run("dev-rpc-stdio", R"({"id":9,"method":"ping"})");
  EXPECT_EQ(r.status, 0);
  Json line = parse_line(r.out);
  EXPECT_EQ(line["id"], 9);
  EXPECT_EQ(line["ok"], false);
  EXPECT_EQ(line["error"]["code"], -32003);
  // rfind(text, 0) can match only at position 0, so this is a prefix test. What follows the last
  // colon is the reason for the failure, which is left open.
  EXPECT_EQ(line["error"]["message"].get<std::string>().rfind(
                "failed to connect to Quillmoret remote server at " + socket + ": ", 0),
            0u);
  // Checks the raw text, since parsing loses key order: "error" is written before "id" and "ok".
  EXPECT_EQ(r.out.rfind("{\"error\":{\"code\":-32003,\"message\":", 0), 0u);
}

// Input that never becomes a request ends with status 1, a message on stderr and an empty stdout,
// unlike a failed call, which is printed as JSON with status 0.
TEST_F(ForwarderTest, DevInputErrors) {
  struct Case {
    std::string input, err;
  };
  // The first input is cut-off JSON, and its expected text stops where the parser's own message
  // begins. A method that is a number gets the same message as a missing one.
  const std::vector<Case> cases = {
      {"[1,", "dev: Invalid request: "},
      {R"({"id":1})", "dev: A method is required\n"},
      {R"({"method":5})", "dev: A method is required\n"},
  };
  for (const auto& c : cases) {
    auto r = run("dev-rpc-stdio", c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
  }
}

TEST_F(ForwarderTest, DevRetriesOnlyRetryableCallsThatTheAppDidNotConfirm) {
  // Read on the fake daemon's thread and reset here between runs.
  std::atomic<int> refusals = 0;
  // Refuses the first two requests with -32006 and answers from the third on, so a call that is
  // retried succeeds at its third attempt.
  FakeDaemon fake(socket, [&](const Json& request) -> std::vector<Json> {
    if (refusals < 2) {
      ++refusals;
      return {rpc_error(request, -32006, "not confirmed")};
    }
    return {rpc_result(request, {{"session", "s1"}})};
  });
  auto r = run("dev-rpc-stdio", R"({"id":1,"method":"agent.create","params":{"request_id":"rq-1"}})",
               {"QUILLMORET_TERMINAL_ID=term-7"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"id\":1,\"ok\":true,\"result\":{\"session\":\"s1\"}}\n");
  auto sent = calls(fake);
  // Two refusals and one success. The size is asserted first because the lines below index into
  // the vector.
  ASSERT_EQ(sent.size(), 3u);
  const Json& control = sent[0];
  EXPECT_EQ(control["method"], "terminal.control");
  EXPECT_EQ(control["params"]["action"], "coordination");
  EXPECT_EQ(control["params"]["method"], "agent.create");
  EXPECT_EQ(control["params"]["params"]["request_id"], "rq-1");
  EXPECT_EQ(control["params"]["terminal_id"], "term-7");
  // 30 is also what dev_rpc_timeout gives for an unset value; a smaller number passes here, a
  // larger one does not.
  EXPECT_LE(control["params"]["timeout_seconds"].get<int>(), 30);

  // Without the reset the fake would answer at once, and the second run could not show that a
  // refused call is left alone.
  refusals = 0;
  // The fake keeps the requests of both runs, so the second run is counted from here. Its params
  // have no request_id, so one refusal is final and goes to the caller with its code unchanged.
  auto first = calls(fake).size();
  r = run("dev-rpc-stdio", R"({"id":2,"method":"agent.create","params":{}})");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"error\":{\"code\":-32006,\"message\":\"not confirmed\"},\"id\":2,\"ok\":false}\n");
  EXPECT_EQ(calls(fake).size(), first + 1);
}

// A bridge.* call is wrapped in cloud.bridge.call, not in terminal.control as agent.create is. The
// inner method and params pass through unchanged beside the timeout.
TEST_F(ForwarderTest, DevBridgeMethodsGoToTheCloudBridge) {
  FakeDaemon fake(socket);
  auto r = run("dev-rpc-stdio", R"({"id":1,"method":"bridge.status","params":{"x":1}})");
  EXPECT_EQ(r.status, 0);
  auto sent = calls(fake);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["method"], "cloud.bridge.call");
  EXPECT_EQ(sent[0]["params"]["method"], "bridge.status");
  EXPECT_EQ(sent[0]["params"]["params"], Json({{"x", 1}}));
  EXPECT_EQ(sent[0]["params"]["timeout_seconds"], 30);
}

// No daemon listens in this test, so each refusal comes from the forwarder itself, before any call
// could be answered.
TEST_F(ForwarderTest, BrowserRefusesBadInput) {
  struct Case {
    std::string input, err;
  };
  // The limit is 32 MiB, 32 x 1024 x 1024 = 33554432 bytes. One case is a single byte over it; the
  // last pads its 23 bytes of JSON with 33554409 spaces to land exactly on it. "browser." has the
  // right prefix but no name after the dot, so it is refused like a foreign method.
  const std::vector<Case> cases = {
      {R"({"method":"terminal.control"})", "Only browser.* methods are accepted by the browser transport"},
      {R"({"method":"browser."})", "Only browser.* methods are accepted by the browser transport"},
      {R"({"method":"browser.open","params":[1]})", "Browser params must be an object"},
      {R"({"params":{}})", "Browser method is required"},
      {std::string(33554433, ' '), "Browser request exceeds the frame limit"},
      // Exactly the limit is read (and then judged on its content).
      {std::string(33554432 - std::string(R"({"method":"no.browser"})").size(), ' ') + R"({"method":"no.browser"})",
       "Only browser.* methods are accepted by the browser transport"},
  };
  for (const auto& c : cases) {
    auto r = run("browser-rpc-stdio", c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dev browser transport: " + c.err + "\n");
  }
}

TEST_F(ForwarderTest, BrowserFillsParamsFromTheEnvironment) {
  FakeDaemon fake(socket);
  auto r = run("browser-rpc-stdio", R"({"id":4,"method":"browser.snapshot","params":{"workspace_id":"own"}})",
               {"QUILLMORET_TERMINAL_ID=t-1", "QUILLMORET_CHAT_RUN_ID=", "QUILLMORET_WORKSPACE_ID=env-ws",
                "QUILLMORET_AGENT_PROVIDER=prov", "QUILLMORET_WORKTREE_PATH=/w"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The fake was given no handler and echoes the method. Unlike dev-rpc-stdio, this mode prints no
  // "ok" member.
  EXPECT_EQ(r.out, "{\"id\":4,\"result\":{\"echo\":\"browser.snapshot\"}}\n");
  auto sent = calls(fake);
  ASSERT_EQ(sent.size(), 1u);
  const Json& params = sent[0]["params"];
  EXPECT_EQ(params["terminal_id"], "t-1");
  EXPECT_FALSE(params.contains("chat_run_id"));  // empty counts as unset
  // A value given by the caller wins over the environment, which here says env-ws.
  EXPECT_EQ(params["workspace_id"], "own");
  EXPECT_EQ(params["agent"], "prov");
  EXPECT_EQ(params["worktree_path"], "/w");
  // Only the type is checked, because the value depends on where the tests are run.
  EXPECT_TRUE(params["cwd"].is_string());
}

// Opening a page takes three calls: browser.open, browser.list to look up the tab's record, and
// terminal.control to have the app show it. The last one fails here, yet the run still succeeds,
// with the app's message added to the result as presentation_error.
TEST_F(ForwarderTest, BrowserOpenAsksTheAppToShowThePane) {
  FakeDaemon fake(socket, [](const Json& request) -> std::vector<Json> {
    const std::string method = request.value("method", "");
    if (method == "session/info") return {rpc_result(request, {{"version", "0.9.61"}})};
    // This url is "u" and there is no session_id, while browser.list gives "u2" and "s9" for the
    // same browser_id, so the page sent to the app reveals which answer it was built from.
    if (method == "browser.open") return {rpc_result(request, {{"browser_id", "b1"}, {"url", "u"}, {"title", nullptr}})};
    if (method == "browser.list") {
      return {rpc_result(request, {{"tabs", {{{"browser_id", "b1"}, {"session_id", "s9"}, {"url", "u2"}}}}})};
    }
    if (method == "terminal.control") return {rpc_error(request, -32005, "app away")};
    return {rpc_error(request, -32601, "Method not found")};
  });
  auto r = run("browser-rpc-stdio", R"({"id":1,"method":"browser.open","params":{"focus":true}})",
               {"QUILLMORET_TERMINAL_ID=t-1"});
  EXPECT_EQ(r.status, 0) << r.err;
  Json line = parse_line(r.out);
  EXPECT_EQ(line["result"]["browser_id"], "b1");
  EXPECT_EQ(line["result"]["presentation_error"], "app away");
  auto sent = calls(fake);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["method"], "browser.list");
  const Json& control = sent[2]["params"];
  EXPECT_EQ(sent[2]["method"], "terminal.control");
  EXPECT_EQ(control["action"], "coordination");
  EXPECT_EQ(control["method"], "browser_open");
  EXPECT_EQ(control["terminal_id"], "t-1");
  EXPECT_EQ(control["params"]["focus"], true);
  // The request did not mention split, so false is filled in; focus is taken from the request.
  EXPECT_EQ(control["params"]["split"], false);
  // The record comes from browser.list, matched by browser_id b1.
  EXPECT_EQ(control["params"]["page"], Json({{"browser_id", "b1"}, {"session_id", "s9"}, {"url", "u2"}}));
}

// The daemon's -32061 is printed as -32003 with its message kept. The request also has no params,
// which this mode accepts.
TEST_F(ForwarderTest, BrowserCallFailureIsPrintedWithStatusZero) {
  FakeDaemon fake(socket, [](const Json& request) -> std::vector<Json> {
    if (request.value("method", "") == "session/info") return {rpc_result(request, {{"version", "0.9.61"}})};
    return {rpc_error(request, -32061, "no browser")};
  });
  auto r = run("browser-rpc-stdio", R"({"id":"a","method":"browser.tab.switch"})", {"QUILLMORET_TERMINAL_ID=t"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"error\":{\"code\":-32003,\"message\":\"no browser\"},\"id\":\"a\"}\n");
}

TEST_F(ForwarderTest, ComputerInputRules) {
  struct Case {
    std::string input, err;
  };
  // The byte 0xff cannot occur in UTF-8. 1048577 is one byte more than 1 MiB.
  const std::vector<Case> cases = {
      {std::string("{\"a\":\"\xff\"}"), "dev computer: stream did not contain valid UTF-8\n"},
      {std::string(1048577, ' '), "dev computer: Computer request exceeds 1 MiB\n"},
  };
  for (const auto& c : cases) {
    auto r = run("computer-rpc-stdio", c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Exactly 1 MiB is read; the host it starts refuses the request as a call.
  auto r = run("computer-rpc-stdio", std::string(1048576 - 2, ' ') + "{}");
  // The spaces and "{}" add up to 1048576 bytes. The refusal is the host's answer to a call, so
  // the status is 0, not 1 as for the inputs above.
  EXPECT_EQ(r.status, 0) << r.err;
  Json line = parse_line(r.out);
  EXPECT_EQ(line, Json({{"error", "computer.command requires argv array"}}));
  // The host is stopped through its socket in the test home, before the fixture removes that
  // directory.
  stop_computer_host(home.path() + "/.quillmoret/computer/computer-host.sock");
}

TEST(ForwarderHelpers, DevTimeoutFromTheEnvironment) {
  struct Case {
    std::optional<std::string> text;
    double seconds;
  };
  // Values run from 30 to 3600 seconds: "5" gives 30, "90.5" is kept and "99999" becomes 3600.
  // Surrounding spaces are ignored. "inf" falls back to 30 like other unusable text instead of
  // being cut to 3600.
  const std::vector<Case> cases = {
      {std::nullopt, 30}, {"5", 30},    {"90.5", 90.5}, {" 120 ", 120}, {"99999", 3600},
      {"abc", 30},        {"0", 30},    {"-40", 30},    {"inf", 30},    {"nan", 30},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(dev_rpc_timeout(c.text).count(), c.seconds) << c.text.value_or("<unset>");
  }
}

TEST(ForwarderHelpers, RetryableCalls) {
  struct Case {
    std::string method;
    Json params;
    bool retryable;
  };
  // agent.create needs a non-empty request_id and agent.message a message_id. agent.list and
  // worktree.status need no id, even with null params, and agent.session.control depends on its
  // action: tail may be repeated, stop may not.
  const std::vector<Case> cases = {
      {"agent.create", {{"request_id", "r"}}, true},
      {"agent.create", {{"request_id", ""}}, false},
      {"agent.message", {{"message_id", "m"}}, true},
      {"agent.message", Json::object(), false},
      {"agent.list", Json::object(), true},
      {"worktree.status", nullptr, true},
      {"agent.session.control", {{"action", "tail"}}, true},
      {"agent.session.control", {{"action", "stop"}}, false},
      {"artifact.share", Json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_retryable_dev_call(c.method, c.params), c.retryable) << c.method;
}

// These helpers run inside the test process and read its own environment, so the variables are set
// here and removed again before later tests can see them.
TEST(ForwarderHelpers, CoordinationRequestAndBrowserRecords) {
  ::setenv("QUILLMORET_MANAGER_AGENT_ID", "mgr", 1);
  ::setenv("QUILLMORET_CHAT_RUN_ID", "run-1", 1);
  ::unsetenv("QUILLMORET_TERMINAL_ID");
  ::setenv("QUILLMORET_WORKTREE_PATH", "", 1);
  // Params that are not an object are replaced by one, which then receives the manager id. The
  // timeout of 0 is raised to 1, and both the unset terminal id and the empty worktree path are
  // left out.
  Json request = build_coordination_request("agent.list", "not an object", 0);
  EXPECT_EQ(request, Json({{"action", "coordination"},
                           {"method", "agent.list"},
                           {"params", {{"manager", "mgr"}}},
                           {"timeout_seconds", 1},
                           {"chat_run_id", "run-1"}}));
  // A manager named by the caller is kept, although the environment still says mgr.
  EXPECT_EQ(build_coordination_request("m", {{"manager", "own"}}, 40)["params"]["manager"], "own");
  ::unsetenv("QUILLMORET_MANAGER_AGENT_ID");
  ::unsetenv("QUILLMORET_CHAT_RUN_ID");
  ::unsetenv("QUILLMORET_WORKTREE_PATH");

  // After the lower-case prefix there must be at least one character. Digits, underscores and
  // further dots are accepted; a hyphen or an upper-case prefix is not.
  for (auto [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"browser.open", true}, {"browser.a", true}, {"browser.", false}, {"browser.op-en", false},
           {"Browser.open", false}, {"browser.tab_2.x", true}}) {
    EXPECT_EQ(browser::is_browser_method_name(name), ok) << name;
  }
  // Null values and unknown keys are dropped: title and extra go, browser_id and generation stay.
  EXPECT_EQ(browser::project_browser_record({{"browser_id", "b"}, {"title", nullptr}, {"extra", 1}, {"generation", 3}}),
            Json({{"browser_id", "b"}, {"generation", 3}}));
  // tab.switch shows the pane only with focus true; without a terminal or
  // chat run there is nobody to show it to.
  const Json result = {{"browser_id", "b"}};
  EXPECT_FALSE(browser_presentation_request("browser.tab.switch", {{"terminal_id", "t"}}, result));
  EXPECT_TRUE(browser_presentation_request("browser.tab.switch", {{"terminal_id", "t"}, {"focus", true}}, result));
  EXPECT_FALSE(browser_presentation_request("browser.open", {{"cwd", "/"}}, result));
  auto close = browser_presentation_request("browser.close", {{"chat_run_id", "c"}}, result);
  // The result is optional and is dereferenced next, so a missing request must end the test here.
  ASSERT_TRUE(close);
  // The method's dot becomes an underscore, and only the browser_id from the result is passed on.
  // A chat run is enough of a target without a terminal.
  EXPECT_EQ(*close, Json({{"action", "coordination"},
                          {"method", "browser_close"},
                          {"chat_run_id", "c"},
                          {"params", {{"browser_id", "b"}}}}));
}

}  // namespace
}  // namespace qm::test
