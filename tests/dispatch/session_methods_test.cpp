/*
 * Tests the session, admin and system methods at two levels. The SessionMethods fixture looks a
 * handler up in the method table and runs it in this process with a context built for the call, so
 * a test can choose the client count and client id. The SessionDaemon tests send the same methods
 * to a running daemon, where the count comes from real connections. State and token registry live
 * as long as the fixture, so a token persists across the calls of one test. Shutdowns that go
 * through run in a death test's child or in the daemon.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "dispatch/method_families.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "dispatch/admin_methods.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm {
namespace {

using test::ScopedEnv;

// An unknown method records a failure and gives null. A row that exists without a handler also
// gives null, but records nothing here; call() turns both into kMethodNotFound.
MethodHandler handler_for(std::string_view method) {
  if (const MethodRow* row = find_method_row(method)) return row->handler;
  ADD_FAILURE() << "no handler for " << method;
  return nullptr;
}

// Calls the session group's handlers the way the router does.
class SessionMethods : public ::testing::Test {
 protected:
  // HOME must point at the temporary folder before state_ is built. Members are initialised in
  // declaration order, so home_ has to come first, then the two environment members, then state_;
  // moved above them, state_ would be built from the real HOME.
  SessionMethods() : home_env_("HOME", home_.path().c_str()), shell_env_("SHELL", "/bin/sh") {
    client_.client_id = "client-a";
    // A start five seconds in the past lets a test require an uptime of at least 5 without
    // sleeping.
    client_.server_started_at = std::chrono::system_clock::now() - std::chrono::seconds(5);
  }

  // The handler sees a copy of client_ with the given id, so a call as another client leaves
  // client_ unchanged. The state and the token registry are the fixture's own, which is how one
  // call can see the effect of an earlier one.
  RpcResult call(const std::string& method, const Json& params = Json::object(), size_t clients = 1,
                 const std::string& client_id = "client-a") {
    RpcRequest request;
    request.jsonrpc = "2.0";
    request.id = 1;
    request.method = method;
    request.params = params;
    ClientContext client = client_;
    client.client_id = client_id;
    RequestContext ctx{request, *state_, tokens_, client, clients};
    MethodHandler handler = handler_for(method);
    if (handler == nullptr) return RpcResult::failure(rpc_code::kMethodNotFound, "Method not found");
    return run_method_handler(handler, ctx);
  }

  // For calls that must succeed: an error is recorded as a failure with its message and null is
  // returned, so the test goes on. Expected errors have to go through call() instead.
  Json ok(const std::string& method, const Json& params = Json::object(), size_t clients = 1) {
    RpcResult result = call(method, params, clients);
    EXPECT_TRUE(result.ok()) << method << ": " << (result.ok() ? "" : result.error().message);
    return result.ok() ? result.value() : Json();
  }

  test::TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv shell_env_;
  std::shared_ptr<ServerState> state_ = new_server_state();
  SessionTokenRegistry tokens_;
  ClientContext client_;
};

TEST_F(SessionMethods, AllSixAreBound) {
  std::vector<std::string> names;
  for (auto family : {session_methods, admin_methods, system_methods}) {
    for (const auto& row : family()) {
      // Rows without a handler are skipped. The comparison covers order too, so moving a row
      // within its family fails the test.
      if (row.handler) names.emplace_back(row.name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"session/info", "session/ping", "session/token", "session/reconnect",
                                             "admin/shutdownIfIdle", "system/resolveExecutable"}));
}

TEST_F(SessionMethods, InfoKeysAndCapabilities) {
  // The five variables cover different treatments. A leading "~" becomes the home folder, so
  // "~/cfg" ends as home_.path() + "/cfg", and "1" passes through unchanged. The blank QWEN_HOME
  // is dropped, and so is CURSOR_DATA_DIR, whose 0xff byte can never occur in UTF-8 text.
  ScopedEnv codex("CODEX_HOME", "~/codex");
  ScopedEnv xdg("XDG_CONFIG_HOME", "~/cfg");
  ScopedEnv qwen("QWEN_HOME", "  ");
  ScopedEnv grok("GROK_CLAUDE_MCPS_ENABLED", "1");
  ScopedEnv bad("CURSOR_DATA_DIR", "/x\xff");
  Json info = ok("session/info", Json::object(), 3);

  std::vector<std::string> keys;
  for (auto it = info.begin(); it != info.end(); ++it) keys.push_back(it.key());
  // Comparing the full list catches an added key as well as a missing one.
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "capabilities", "codexHomeDirectory", "connectedClients",
                                            "executionContextId", "homeDirectory", "platform", "pluginEnvironment",
                                            "uptime", "version"}));
  EXPECT_EQ(info["version"], "0.9.61");
  EXPECT_EQ(info["platform"], "linux");
  EXPECT_EQ(info["arch"], "x86_64");
  EXPECT_GE(info["uptime"].get<uint64_t>(), 5u);
  EXPECT_EQ(info["homeDirectory"], home_.path());
  EXPECT_EQ(info["codexHomeDirectory"], home_.path() + "/codex");
  EXPECT_EQ(info["pluginEnvironment"], (Json{{"XDG_CONFIG_HOME", home_.path() + "/cfg"}, {"GROK_CLAUDE_MCPS_ENABLED", "1"}}));
  EXPECT_EQ(info["connectedClients"], 3);
  EXPECT_TRUE(info["executionContextId"].is_string());

  const Json& caps = info["capabilities"];
  ASSERT_EQ(caps.size(), 45u);
  // Fixed positions check the order along with the content: an entry inserted at the front would
  // move "cloud/localBridgeV1" to index 1. A new capability therefore means updating the size and
  // the indexes behind it, here and in the daemon test.
  EXPECT_EQ(caps[0], "cloud/localBridgeV1");
  EXPECT_EQ(caps[12], "session/reconnectFresh");
  EXPECT_EQ(caps[25], "computer_sessions_v1");
  EXPECT_EQ(caps[33], "system/resolveExecutable");
  EXPECT_EQ(caps[40], "transport/channelRolesV1");
  EXPECT_EQ(caps[44], "scheduledTask/anyAgentV1");
}

TEST_F(SessionMethods, InfoNullsAndClockBeforeStart) {
  // White space alone counts as no value. With HOME missing as well, both directories come back as
  // null.
  ScopedEnv codex("CODEX_HOME", " \t ");
  ScopedEnv home("HOME", nullptr);
  // The system clock can be set back while a daemon runs, which puts its start in the future.
  // Uptime must then be 0, not negative or wrapped round to a huge unsigned number.
  client_.server_started_at = std::chrono::system_clock::now() + std::chrono::hours(1);
  Json info = ok("session/info");
  EXPECT_TRUE(info["codexHomeDirectory"].is_null());
  EXPECT_TRUE(info["homeDirectory"].is_null());
  EXPECT_EQ(info["uptime"], 0);
}

TEST_F(SessionMethods, PingGivesFractionalSeconds) {
  Json ping = ok("session/ping");
  // The value must be a JSON float even when it falls on a whole second. The 60-second tolerance
  // below absorbs a slow run, yet a value in milliseconds would be about a thousand times too
  // large and fail.
  ASSERT_TRUE(ping["timestamp"].is_number_float());
  double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(ping["timestamp"].get<double>(), now, 60.0);
}

TEST_F(SessionMethods, TokenAndReconnect) {
  Json token = ok("session/token");
  ASSERT_TRUE(token["token"].is_string());
  // The process id is part of the token, so tokens issued by two daemons with different ids differ
  // in their prefix.
  EXPECT_EQ(token["token"].get<std::string>().rfind("session-" + std::to_string(::getpid()) + "-", 0), 0u);
  // The key is checked first because operator[] on a missing key also gives null, which would hide
  // its absence.
  EXPECT_TRUE(token.contains("expiresAt") && token["expiresAt"].is_null());
  // A client has one token: asking again returns the same one, while another client id gets its
  // own.
  EXPECT_EQ(ok("session/token"), token);
  EXPECT_NE(call("session/token", Json::object(), 1, "client-b").value()["token"], token["token"]);

  struct Case {
    Json params;
    bool resumed;
  } cases[] = {
      {Json{{"token", token["token"]}}, true},
      {Json{{"token", "session-1-42"}}, false},
      {Json::object(), false},
  };
  // An old token and a missing token are handled alike: the call succeeds, nothing is resumed and
  // a line is logged. Standard error is captured around each call, so the log text belongs to that
  // case alone.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Json result = ok("session/reconnect", c.params);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["sessionResumed"], c.resumed) << c.params.dump();
    EXPECT_EQ(result["terminals"], Json::array());
    EXPECT_EQ(result["chatRuns"], Json::array());
    EXPECT_EQ(result["browserSessions"], Json::array());
    bool logged = log.find("session/reconnect: token from a previous daemon for client client-a; starting fresh "
                           "session") != std::string::npos;
    // The line has to appear exactly when the session was not resumed; a resumed session must not
    // log it.
    EXPECT_EQ(logged, !c.resumed) << log;
  }
  // A token of the wrong type is an error, whereas leaving it out is allowed.
  RpcResult mistyped = call("session/reconnect", Json{{"token", 17}});
  ASSERT_FALSE(mistyped.ok());
  EXPECT_EQ(mistyped.error().message, "Invalid parameter 'token': expected a string");
  // The caller keeps its token either way.
  EXPECT_EQ(ok("session/token"), token);
}

// The count includes the caller, so 1 is idle and 2 is already busy. A refusal does not end the
// process, so this test needs no child.
TEST_F(SessionMethods, ShutdownIfIdleWhenBusyAnswersTheCounts) {
  Json busy = ok("admin/shutdownIfIdle", Json::object(), 2);
  EXPECT_EQ(busy, (Json{{"success", false},
                        {"terminals", 0},
                        {"chatRuns", 0},
                        {"sharedAppServers", 0},
                        {"scheduledExecutions", 0},
                        {"clients", 2}}));
}

TEST_F(SessionMethods, ShutdownIfIdleExitsWithStatusZero) {
  // In this style the child starts the test program afresh instead of continuing from a bare fork,
  // which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit codes tell the outcomes apart: 3 for a wrong answer, 4 when the process is still
  // alive after ten seconds, and 0 for the shutdown itself. The sleep is needed because the
  // handler answers first and exits later. std::_Exit runs no destructors, so the child leaves the
  // fixture's folder alone.
  EXPECT_EXIT(
      {
        RpcResult result = call("admin/shutdownIfIdle");
        if (!result.ok() || result.value() != Json{{"success", true}}) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::seconds(10));
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(0), "shutting down for upgrade \\(idle; requested by client client-a\\)");
}

TEST_F(SessionMethods, ShutdownIsCalledOffWhenAClientArrivesDuringTheDelay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The call passes one client, so the request is accepted, but the counter then reports two and
  // the recheck after the delay cancels. One second is longer than that delay, so reaching code 5
  // proves that the process survived. The counter is set inside the child's statement and so does
  // not leak into other tests.
  EXPECT_EXIT(
      {
        set_connected_client_counter([] { return size_t{2}; });
        RpcResult result = call("admin/shutdownIfIdle");
        if (!result.ok() || result.value() != Json{{"success", true}}) std::_Exit(3);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::_Exit(5);  // still running after the delay
      },
      ::testing::ExitedWithCode(5), "shutdown for upgrade cancelled");
}

TEST_F(SessionMethods, ResolveExecutableParameterErrors) {
  Json too_many = Json::array();
  // 65 entries are one over the limit; removing one below gives exactly 64, the largest list
  // allowed.
  for (int i = 0; i < 65; ++i) too_many.push_back("sh");
  Json sixty_four = too_many;
  sixty_four.erase(sixty_four.begin());
  struct Case {
    Json params;
    std::string message;
  } cases[] = {
      {Json::object(), "Missing required parameter: 'executables'"},
      {Json{{"executables", "sh"}}, "Missing required parameter: 'executables'"},
      {Json{{"executables", Json::array()}}, "'executables' must contain between 1 and 64 entries"},
      {Json{{"executables", too_many}}, "'executables' must contain between 1 and 64 entries"},
      {Json{{"executables", Json::array({"sh", 3, nullptr})}}, "Every executable query must be a string"},
  };
  // A value that is not an array gets the same message as a missing one. One entry that is not a
  // string spoils the whole list, even after a valid "sh".
  for (const auto& c : cases) {
    RpcResult result = call("system/resolveExecutable", c.params);
    ASSERT_FALSE(result.ok()) << c.params.dump();
    EXPECT_EQ(result.error().code, rpc_code::kInvalidParams);
    EXPECT_EQ(result.error().message, c.message);
    EXPECT_FALSE(result.error().data.has_value());
  }
  // Index 63 is the last of the 64 entries. Only acceptance of the full list matters here, not
  // what is found.
  sixty_four[63] = "qm-definitely-missing";
  EXPECT_TRUE(call("system/resolveExecutable", Json{{"executables", sixty_four}}).ok());
}

TEST_F(SessionMethods, ResolveExecutableFindsTheFirstNameOnTheFirstCandidate) {
  // The login shell (sh, reading .profile) puts a folder of ours first.
  std::filesystem::create_directories(home_.file("tools"));
  // The old PATH is kept behind the new folder, so the shell still finds the system's programs.
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // used.
  std::ofstream(home_.file(".profile")) << "export PATH=" << home_.file("tools") << ":$PATH\n";
  std::ofstream(home_.file("tools/qm-tool-b")) << "#!/bin/sh\n";
  ::chmod(home_.file("tools/qm-tool-b").c_str(), 0755);
  std::filesystem::create_symlink(home_.file("tools/qm-tool-b"), home_.file("tools/qm-link"));

  // The order of the names decides: qm-tool-a does not exist, so qm-link wins although qm-tool-b
  // would match too. "executable" repeats the name asked for, while "path" is the link's target;
  // canonical() also resolves links in the temporary folder's own path.
  Json found = ok("system/resolveExecutable", Json{{"executables", {"qm-tool-a", "qm-link", "qm-tool-b"}}});
  EXPECT_EQ(found, (Json{{"available", true},
                         {"executable", "qm-link"},
                         {"path", std::filesystem::canonical(home_.file("tools/qm-tool-b")).string()},
                         {"source", "systemShell"},
                         {"authoritative", true}}));

  Json missing = ok("system/resolveExecutable", Json{{"executables", {"qm-tool-a"}}, {"cwd", home_.path()}});
  // A failed search is still authoritative, and the answer leaves out executable, path and source.
  EXPECT_EQ(missing, (Json{{"available", false}, {"authoritative", true}}));
}

TEST_F(SessionMethods, ResolveExecutableFallsBackToTheManagedProgram) {
  const std::string program = home_.file(".quillmoret/bin/quillmoret");
  // No .profile is written, so this folder is not added to the PATH. The test relies on the
  // machine having no quillmoret on the login shell's PATH, as that would be found as systemShell.
  std::filesystem::create_directories(home_.file(".quillmoret/bin"));
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  Json found = ok("system/resolveExecutable", Json{{"executables", {"qm-other", "quillmoret"}}});
  EXPECT_EQ(found, (Json{{"available", true},
                         {"executable", "quillmoret"},
                         {"path", program},
                         {"source", "managedQuillmoret"},
                         {"authoritative", true}}));
}

// The same methods through a running daemon.
Json result_of(const std::optional<Json>& response) {
  // No response and an error response each record a failure and yield null, so the caller can go
  // on to its own comparisons.
  EXPECT_TRUE(response.has_value());
  if (!response) return Json();
  EXPECT_TRUE(response->contains("result")) << *response;
  return response->value("result", Json());
}

TEST(SessionDaemon, InfoCountsConnectedClients) {
  test::TestDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.read_log();
  auto first = daemon.client("first");
  Json info = result_of(first.call("session/info"));
  EXPECT_EQ(info["version"], "0.9.61");
  EXPECT_EQ(info["homeDirectory"], daemon.home());
  // Both client objects must stay in scope, because the count follows open connections: 1 here,
  // then 2 once the second is introduced.
  EXPECT_EQ(info["connectedClients"], 1);
  EXPECT_EQ(info["capabilities"].size(), 45u);
  EXPECT_EQ(info["capabilities"][13], "admin/shutdownIfIdle");
  // The part after the prefix differs between homes, so only the prefix is compared.
  EXPECT_EQ(info["executionContextId"].get<std::string>().rfind("remote:", 0), 0u) << info;
  auto second = daemon.client("second");
  EXPECT_EQ(result_of(second.call("session/info"))["connectedClients"], 2);
}

TEST(SessionDaemon, ReconnectWithCurrentAndOldToken) {
  test::TestDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.read_log();
  auto client = daemon.client("reconnecting");
  Json token = result_of(client.call("session/token"));
  ASSERT_TRUE(token["token"].is_string());
  EXPECT_TRUE(token["expiresAt"].is_null());

  Json resumed = result_of(client.call("session/reconnect", {{"token", token["token"]}}));
  EXPECT_EQ(resumed["sessionResumed"], true);
  EXPECT_EQ(resumed["terminals"], Json::array());
  Json fresh = result_of(client.call("session/reconnect", {{"token", "session-1-1"}}));
  EXPECT_EQ(fresh["sessionResumed"], false);
  // The daemon writes its log from another process, so the line may become readable only after the
  // answer has arrived; hence the polling.
  EXPECT_TRUE(test::eventually([&] {
    return daemon.read_log().find("token from a previous daemon for client reconnecting; starting fresh session") !=
           std::string::npos;
  })) << daemon.read_log();
  // Reconnecting with an old token neither replaces nor revokes the client's current one.
  EXPECT_EQ(result_of(client.call("session/token")), token);
}

TEST(SessionDaemon, ShutdownIfIdleBusyThenIdle) {
  test::TestDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.read_log();
  auto caller = daemon.client("upgrader");
  {
    // This client lives only to the end of the block. Its destruction closes the connection, which
    // takes the count from 2 back to 1 and makes the second request succeed.
    auto other = daemon.client("other-app");
    ASSERT_TRUE(other.call("session/ping").has_value());
    Json busy = result_of(caller.call("admin/shutdownIfIdle"));
    EXPECT_EQ(busy["success"], false);
    EXPECT_EQ(busy["clients"], 2);
    EXPECT_EQ(busy["terminals"], 0);
  }
  // The other client's departure is noticed by its connection thread.
  EXPECT_TRUE(test::eventually([&] { return result_of(caller.call("session/info"))["connectedClients"] == 1; }));
  Json idle = result_of(caller.call("admin/shutdownIfIdle"));
  EXPECT_EQ(idle, (Json{{"success", true}}));
  // The wait comes before the log is read, so the shutdown line is already written and needs no
  // polling.
  EXPECT_EQ(daemon.process().wait(std::chrono::seconds(10)), 0);
  EXPECT_NE(daemon.read_log().find("shutting down for upgrade (idle; requested by client upgrader)"), std::string::npos);
}

TEST(SessionDaemon, ShutdownCalledOffWhenAClientConnectsDuringTheDelay) {
  test::TestDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.read_log();
  auto caller = daemon.client("upgrader");
  // Connected but not yet introduced, so the answer does not count it; its
  // hello is one short round trip, well inside the 200 ms delay.
  test::TestClient latecomer;
  ASSERT_TRUE(latecomer.connect(daemon.socket_path()));
  EXPECT_EQ(result_of(caller.call("admin/shutdownIfIdle")), (Json{{"success", true}}));
  // From here the daemon counts two clients, so the recheck at the end of the delay calls the
  // shutdown off.
  ASSERT_TRUE(latecomer.hello("latecomer").has_value());
  EXPECT_TRUE(test::eventually([&] { return daemon.read_log().find("shutdown for upgrade cancelled") != std::string::npos; }))
      << daemon.read_log();
  // Sent after the cancellation has been logged, so an answer shows that the daemon is still
  // serving.
  EXPECT_TRUE(latecomer.call("session/ping").has_value());
}

TEST(SessionDaemon, ResolveExecutableLimitsErrorsAndSources) {
  test::TestDaemon daemon;
  ASSERT_TRUE(daemon.ready()) << daemon.read_log();
  auto client = daemon.client("resolver");
  Json many = Json::array();
  for (int i = 0; i < 65; ++i) many.push_back("x");
  // The same messages as in the fixture's test, now read from the JSON-RPC error object, where
  // -32602 is the standard code for invalid parameters.
  for (const auto& [params, message] : std::vector<std::pair<Json, std::string>>{
           {Json{{"executables", "sh"}}, "Missing required parameter: 'executables'"},
           {Json{{"executables", Json::array()}}, "'executables' must contain between 1 and 64 entries"},
           {Json{{"executables", many}}, "'executables' must contain between 1 and 64 entries"},
           {Json{{"executables", {"sh", false}}}, "Every executable query must be a string"},
       }) {
    auto response = client.call("system/resolveExecutable", params);
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["error"]["code"], -32602) << *response;
    EXPECT_EQ((*response)["error"]["message"], message);
  }

  Json sh = result_of(client.call("system/resolveExecutable", {{"executables", {"qm-absent", "sh"}}}));
  EXPECT_EQ(sh["available"], true);
  EXPECT_EQ(sh["executable"], "sh");
  // On many systems /bin/sh is a link, so the expected path has to be resolved the way the answer
  // is.
  EXPECT_EQ(sh["path"], std::filesystem::canonical("/bin/sh").string());
  EXPECT_EQ(sh["source"], "systemShell");  // the daemon has no SHELL: /bin/sh is its login shell
  EXPECT_EQ(sh["authoritative"], true);

  // The same query runs before and after the program is created, over one connection. The second
  // answer must differ, so an earlier "not found" may not be kept for later requests.
  Json absent = result_of(client.call("system/resolveExecutable", {{"executables", {"quillmoret"}}}));
  EXPECT_EQ(absent, (Json{{"available", false}, {"authoritative", true}}));
  const std::string program = daemon.home() + "/.quillmoret/bin/quillmoret";
  std::filesystem::create_directories(daemon.home() + "/.quillmoret/bin");
  std::ofstream(program) << "#!/bin/sh\n";
  ::chmod(program.c_str(), 0755);
  Json managed = result_of(client.call("system/resolveExecutable", {{"executables", {"quillmoret"}}}));
  EXPECT_EQ(managed["source"], "managedQuillmoret");
  EXPECT_EQ(managed["path"], program);
}

}  // namespace
}  // namespace qm
