/*
 * Checks how a request travels from its method name to an answer: which table row matches, whether
 * it belongs on a background worker, and which checks can refuse it before a handler runs. Many
 * tests replace the real handlers with small stubs through install_router_test_hooks, send a
 * request through handle_rpc_request and inspect the optional response, which is empty for a
 * request without an id. Who controls a conversation is read from a bridge fixture that the
 * constructor loads, with the client acting as "mac-a". The last tests cover the parameter
 * readers, whose ParamTypeError the router turns into an invalid-params answer.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "cloud_bridge/registry.h"
#include "dispatch/params.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "support/test_client.h"

namespace qm {
namespace {

constexpr bool W = true;
constexpr bool I = false;

// Every exact name and whether it runs on a worker.
const std::vector<std::pair<std::string, bool>> kExpectedExactNames = {
    {"session/info", I}, {"computer.command", W}, {"computer.policy", W}, {"cloud.bridge.call", W},
    {"device.list", W}, {"device.open", W}, {"device.command", W}, {"device.close", W},
    {"session/ping", I}, {"system/resolveExecutable", W}, {"session/token", I}, {"session/reconnect", I},
    {"admin/shutdownIfIdle", I},
    {"fs/stat", W}, {"fs/listDir", W}, {"fs/readFile", W},
    {"fs/writeFile", I}, {"fs/mkdir", I}, {"fs/symlink", I}, {"fs/remove", I}, {"fs/rename", I},
    {"fs/copy", I}, {"fs/watch", I}, {"fs/unwatch", I},
    {"git/status", W}, {"git/diff", W}, {"git/log", W}, {"git/branches", W}, {"git/remotes", W},
    {"git/commit", I}, {"git/add", I}, {"git/stage", I}, {"git/unstage", I}, {"git/checkout", I},
    {"git/worktreeList", W},
    {"git/worktreeStatusSnapshot", W}, {"git/worktreeStatusSubscribe", W}, {"git/worktreeStatusHint", W},
    {"git/worktreeStatusUnsubscribe", W}, {"git/worktreeComparisonBase", W},
    {"git/worktreeAdd", I}, {"git/worktreeRemove", W}, {"git/worktreePrune", I},
    {"git/branchExists", W}, {"git/referenceExists", W}, {"git/hasCommits", W}, {"git/mergeBase", W},
    {"git/commitSHA", W}, {"git/pullRequestFetch", I}, {"git/pullRequestConflictFiles", W},
    {"git/pullRequestRefDelete", I}, {"git/worktreeBaseFetch", I}, {"git/worktreeBaseRefDelete", I},
    {"agent/detect", W}, {"agent/catalog", W}, {"agent/providerSettings", W}, {"agent/setProviderRoute", W},
    {"agent/setProviderKey", W}, {"agent/saveQuillmoretSession", W}, {"agent/install", W},
    {"agent/readiness", W}, {"agent/prepare", W},
    {"terminal.control", W}, {"terminal/controlResult", I}, {"agent/renameResult", I}, {"agent.rename", W},
    {"agentSession/discover", I}, {"agentSession/register", I}, {"agentSession/snapshot", I},
    {"agentSession/foregroundSnapshot", I}, {"agentSession/history", I},
    {"agentSession/stopTerminalFrontend", I}, {"agentSession/startTerminalFrontend", I},
    {"agentChat/start", I}, {"agentChat/interrupt", I}, {"agentChat/write", I}, {"agentChat/closeInput", I},
    {"agentChat/release", I}, {"agentChat/events", I}, {"agentChat/list", I},
    {"terminal/create", I}, {"terminal/write", I}, {"terminal/resize", I}, {"terminal/close", I},
    {"terminal/list", I}, {"terminal/listeningPorts", I}, {"terminal/getBuffer", I}, {"terminal/getDelta", I},
};

// Names served by the family entries, with where they run.
const std::vector<std::pair<std::string, bool>> kFamilyNames = {
    {"browser.tabs.open", W}, {"browser.a", W}, {"browser.Snap_shot2", W},
    {"browser.runtime.status", I}, {"browser.runtime.install", I},
    {"scheduledTask/list", I}, {"scheduledTask/whatever", I},
    {"cloud.bridge.capture", W}, {"cloud.bridge.manifest", W},
    {"cloud.bridge.enableRelay", W}, {"cloud.bridge.claim", W}, {"cloud.bridge.sharedState", W},
    {"cloud.bridge.presentation.put", W}, {"cloud.bridge.presentation.get", W},
    {"cloud.bridge.register", I}, {"cloud.bridge.identity", I}, {"cloud.bridge.read", I},
    {"cloud.bridge.ack", I}, {"cloud.bridge.other", I},
};

// Near misses of real names: a longer or differently cased word, a family prefix with nothing or a
// forbidden character after it, a prefix without its separator, and a trailing space. Matching
// must not trim, fold case or accept a partial name.
const std::vector<std::string> kUnknownNames = {
    "", "session/infox", "Session/info", "browser.", "browser.a-b", "browser.a b", "browserx.tabs",
    "scheduledTask", "cloud.bridge", "terminal/", "fs/read", "git/stage ",
};

// Returns the name it was called with, so a test can see that a family handler receives
// "browser.tabs.open" and not just the "browser." of its row.
RpcResult echo_method(const RequestContext& ctx) {
  return RpcResult::success(Json{{"method", ctx.method()}, {"client", ctx.client_id()}});
}

// The counters are global because the stubs that raise them are plain functions with no access to
// the fixture. The fixture's constructor sets both to 0 before each test.
std::atomic<int> g_handler_calls{0};
std::atomic<int> g_write_notifications{0};

RpcResult count_calls(const RequestContext&) {
  ++g_handler_calls;
  return RpcResult::success(Json::object());
}

void count_write_notification(const RequestContext&) { ++g_write_notifications; }

// The pause has to stay longer than the limit above which dispatch_rpc_timed logs a handler; a
// shorter one would leave SlowHandlersAreLogged without its line.
RpcResult slow_handler(const RequestContext&) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  return RpcResult::success(true);
}

// The tests send an empty object, so at() throws a JSON exception. It is not a ParamTypeError,
// which makes it the case for the internal-error answer.
RpcResult throwing_handler(const RequestContext& ctx) {
  return RpcResult::success(ctx.params().at("missing").get<std::string>());
}

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // The terminals, runs and sessions named in the control tests, such as "t-other" or "s-mine",
    // have their holders defined in this fixture, so the tables there and the fixture must change
    // together.
    state_.cloud_bridge_state =
        cloud_bridge::new_cloud_bridge_state(std::string(QM_SOURCE_DIR) + "/tests/fixtures/core2");
    client_.client_id = "mac-a";
    g_handler_calls = 0;
    g_write_notifications = 0;
  }
  // The hooks outlive a single test, so they are taken out here; otherwise the next test would
  // still meet these stubs.
  ~RouterTest() override { install_router_test_hooks(std::nullopt); }

  // Once hooks are installed, a name without a binding answers "Method not found" instead of
  // reaching its real handler. The tests use this to prove which binding served a call. The write
  // notification stub is installed every time.
  void hook(std::vector<MethodBinding> bindings) {
    install_router_test_hooks(RouterTestHooks{std::move(bindings), &count_write_notification});
  }
  // Binds every table entry to the counting handler.
  void hook_all() {
    std::vector<MethodBinding> all;
    // Family rows are bound under their prefix, the same name they have in the table.
    for (const auto& row : method_rows()) all.push_back({row.name, &count_calls});
    hook(all);
  }

  // The id defaults to 1 so that an answer is expected; passing std::nullopt turns the call into a
  // notification.
  std::optional<RpcResponse> call(const std::string& method, Json params = Json::object(),
                                  std::optional<uint64_t> id = 1) {
    RpcRequest request;
    request.jsonrpc = "2.0";
    request.id = id;
    request.method = method;
    request.params = std::move(params);
    return handle_rpc_request(request, state_, tokens_, client_, 1);
  }

  // A failed ASSERT returns from this helper only, so a caller's loop goes on with the next name.
  // The error must also carry the requested name as its data.
  static void expect_not_found(const std::optional<RpcResponse>& r, const std::string& method) {
    ASSERT_TRUE(r) << method;
    ASSERT_TRUE(r->error) << method;
    EXPECT_EQ(r->error->code, -32601) << method;
    EXPECT_EQ(r->error->message, "Method not found") << method;
    EXPECT_EQ(r->error->data, std::optional<std::string>(method));
  }

  ServerState state_;
  SessionTokenRegistry tokens_;
  ClientContext client_;
};

TEST_F(RouterTest, TableListsEveryExactNameOnceWithItsPlace) {
  std::vector<std::string> exact;
  for (const auto& row : method_rows()) {
    if (row.match == MethodMatch::kExact) exact.emplace_back(row.name);
  }
  std::vector<std::string> expected;
  for (const auto& [name, worker] : kExpectedExactNames) expected.push_back(name);
  // The order of rows is not part of the check, so both lists are sorted first. Sorting also puts
  // equal names side by side, which lets adjacent_find catch a name that was entered twice in both
  // lists.
  std::sort(exact.begin(), exact.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(exact, expected);
  EXPECT_EQ(std::adjacent_find(exact.begin(), exact.end()), exact.end()) << "a name in two rows";

  for (const auto& [name, worker] : kExpectedExactNames) EXPECT_EQ(runs_on_background_worker(name), worker) << name;
  for (const auto& [name, worker] : kFamilyNames) EXPECT_EQ(runs_on_background_worker(name), worker) << name;
  // A name that matches no row must not be sent to a worker.
  for (const auto& name : kUnknownNames) EXPECT_FALSE(runs_on_background_worker(name)) << name;
}

TEST_F(RouterTest, EachExactNameReachesItsOwnBinding) {
  for (size_t i = 0; i < kExpectedExactNames.size(); ++i) {
    const std::string& name = kExpectedExactNames[i].first;
    // Binds one name at a time and also calls the next one in the list, which must not be found.
    // The remainder wraps the last entry round to the first, so each name is also tried as a
    // neighbour.
    const std::string& neighbour = kExpectedExactNames[(i + 1) % kExpectedExactNames.size()].first;
    hook({{name, &echo_method}});
    auto r = call(name);
    ASSERT_TRUE(r && r->result) << name;
    EXPECT_EQ((*r->result)["method"], name);
    EXPECT_EQ(r->id, 1u);
    // git/stage shares the handler of git/add, so it is the one neighbour that is not required to
    // be missing.
    if (!(name == "git/add" && neighbour == "git/stage")) expect_not_found(call(neighbour), neighbour);
  }
}

TEST_F(RouterTest, GitStageIsServedByTheGitAddHandler) {
  const MethodRow* stage = find_method_row("git/stage");
  const MethodRow* add = find_method_row("git/add");
  ASSERT_TRUE(stage && add);
  EXPECT_NE(stage->handler, nullptr);
  // Comparing the handlers themselves shows that both names run the same function; the check above
  // keeps two empty handlers from passing as equal.
  EXPECT_EQ(stage->handler, add->handler);
}

TEST_F(RouterTest, FamilyNamesReachTheFamilyBindingWithTheFullName) {
  // Families are bound by prefix, including the separator, while the calls use full names.
  hook({{"browser.", &echo_method}, {"scheduledTask/", &echo_method}, {"cloud.bridge.", &echo_method}});
  for (const auto& [name, worker] : kFamilyNames) {
    auto r = call(name);
    ASSERT_TRUE(r) << name;
    // This name fits the cloud.bridge family and so is not "Method not found", but the operation
    // is unknown and is refused with -32602 even though a handler is bound.
    if (name == "cloud.bridge.other") {
      ASSERT_TRUE(r->error);
      EXPECT_EQ(r->error->code, -32602);
      EXPECT_EQ(r->error->message, "Unsupported cloud bridge operation");
      EXPECT_FALSE(r->error->data);
      continue;
    }
    ASSERT_TRUE(r->result) << name;
    EXPECT_EQ((*r->result)["method"], name);
  }
  // With no bindings the same names must now fail, which shows that the answers above came from
  // the family bindings. The unsupported operation is left out because its own answer is checked
  // above.
  hook({});
  for (const auto& [name, worker] : kFamilyNames) {
    if (name != "cloud.bridge.other") expect_not_found(call(name), name);
  }
}

TEST_F(RouterTest, UnknownNamesAnswerMethodNotFoundWithTheName) {
  // Everything is bound, so a name that wrongly matched a row would raise the counter checked at
  // the end.
  hook_all();
  for (const auto& name : kUnknownNames) expect_not_found(call(name, Json::object(), 9), name);
  EXPECT_EQ(g_handler_calls, 0);
}

// cloud.bridge.call answers with the bridge's own codes, not -32602 for all.
TEST_F(RouterTest, BridgeCallsKeepTheCodesOfTheirErrors) {
  // No hooks are installed here, so the real handler runs and needs both registries. They start
  // empty, which is why "t-gone" and "r-gone" cannot be found.
  state_.terminals = terminal::new_terminal_registry();
  state_.agents = agent_session::new_agent_registry();
  // Parameters that name no terminal or chat run give -32602, even as an array; naming one that
  // does not exist gives -32004.
  const struct {
    Json params;
    int32_t code;
    std::string message;
  } cases[] = {
      {Json::object(), -32602, "Run this command from an Quillmoret remote terminal or Chat"},
      {Json::array(), -32602, "Run this command from an Quillmoret remote terminal or Chat"},
      {{{"terminal_id", "t-gone"}}, -32004, "Originating remote terminal was not found"},
      {{{"chat_run_id", "r-gone"}, {"action", "coordination"}}, -32004, "Originating remote Chat is no longer running"},
  };
  for (const auto& c : cases) {
    auto r = call("cloud.bridge.call", c.params);
    ASSERT_TRUE(r && r->error) << c.params.dump();
    EXPECT_EQ(r->error->code, c.code) << c.params.dump();
    EXPECT_EQ(r->error->message, c.message) << c.params.dump();
  }
}

TEST_F(RouterTest, RequestsWithoutIdAreDroppedExceptTerminalWrite) {
  hook_all();
  for (const auto& [name, worker] : kExpectedExactNames) {
    // This is the one method that still acts without an id; it is checked separately below.
    if (name == "terminal/write") continue;
    EXPECT_FALSE(call(name, Json::object(), std::nullopt)) << name;
  }
  // Even an unknown name gets no error when there is no id to answer to.
  EXPECT_FALSE(call("no/such", Json::object(), std::nullopt));
  EXPECT_EQ(g_handler_calls, 0);
  EXPECT_EQ(g_write_notifications, 0);

  EXPECT_FALSE(call("terminal/write", {{"terminalId", "t-mine"}}, std::nullopt));
  // Without an id the write goes to the notification function and not to the handler in the table,
  // so one counter moves and the other stays at 0.
  EXPECT_EQ(g_write_notifications, 1);
  EXPECT_EQ(g_handler_calls, 0);
}

TEST_F(RouterTest, ConversationControlCheckRefusesSessionsHeldElsewhere) {
  hook_all();
  // Each case is sent as "mac-a", and refused means error -32005 with the handler not run. For
  // agentChat methods a terminal of one's own does not help: "t-mine" together with "r-other" is
  // still refused. An id that is not text, or parameters that are not an object, leave nothing to
  // check, so the call goes through.
  struct Case {
    std::string method;
    Json params;
    bool refused;
  } cases[] = {
      {"terminal/resize", {{"terminalId", "t-mine"}}, false},
      {"terminal/resize", {{"terminalId", "t-other"}}, true},
      {"terminal/close", {{"terminal_id", "t-other"}}, true},
      // The camel-case key wins even when it holds no text.
      {"terminal/close", {{"terminalId", nullptr}, {"terminal_id", "t-other"}}, false},
      {"terminal/resize", {{"terminalId", "t-free"}}, true},              // no active client
      {"terminal/write", {{"terminalId", "t-retired"}}, true},            // retired sessions count
      {"terminal/write", {{"terminalId", "t-retired-mine"}}, false},
      {"terminal/resize", {{"terminalId", "t-plain"}}, false},            // workspace without relay
      {"agentChat/write", {{"runId", "r-other"}}, true},
      {"agentChat/interrupt", {{"run_id", "r-retired"}}, true},
      {"agentChat/release", {{"runId", "r-mine"}}, false},
      {"agentChat/closeInput", {{"runId", 5}}, false},
      {"agentSession/stopTerminalFrontend", {{"terminalId", "t-other"}}, true},
      {"agentSession/startTerminalFrontend", {{"terminalId", "t-free"}}, true},
      {"agentChat/write", {{"terminalId", "t-mine"}, {"runId", "r-other"}}, true},
      {"terminal/list", {{"terminalId", "t-other"}}, false},             // not a control method
      {"terminal/resize", Json::array({"t-other"}), false},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that exactly 0 or 1 calls can be expected below.
    g_handler_calls = 0;
    auto r = call(c.method, c.params);
    ASSERT_TRUE(r);
    if (c.refused) {
      ASSERT_TRUE(r->error) << c.method << " " << c.params.dump();
      EXPECT_EQ(r->error->code, -32005);
      EXPECT_EQ(r->error->message, "This conversation is controlled from another Mac. Use this Mac to take over.");
      EXPECT_FALSE(r->error->data);
      EXPECT_EQ(g_handler_calls, 0);
    } else {
      EXPECT_TRUE(r->result) << c.method << " " << c.params.dump();
      EXPECT_EQ(g_handler_calls, 1);
    }
  }
  // The same terminal is free for the Mac that holds it.
  client_.client_id = "mac-b";
  // Only the client id has changed since "t-other" was refused above, so the decision rests on who
  // is asking.
  EXPECT_TRUE(call("terminal/resize", {{"terminalId", "t-other"}})->result);
}

TEST_F(RouterTest, RefusedTerminalWriteWithoutIdWritesNothing) {
  hook_all();
  EXPECT_FALSE(call("terminal/write", {{"terminalId", "t-other"}, {"data", "eA=="}}, std::nullopt));
  // With no id there is no answer to carry the refusal, so the counter is the one sign that the
  // control check ran before the write.
  EXPECT_EQ(g_write_notifications, 0);
}

TEST_F(RouterTest, SharedConversationAttachCheck) {
  hook_all();
  // The shared id is taken as JSON so that a case can pass a number. A missing cwd leaves the key
  // out altogether and does not send null.
  auto start = [](Json shared_id, std::optional<std::string> cwd) {
    Json p = {{"environment", {{"QUILLMORET_SHARED_SESSION_ID", shared_id}}}};
    if (cwd) p["cwd"] = *cwd;
    return p;
  };
  // Joining needs a live session that this client holds and the same cwd on both sides: "s-mine"
  // passes with "/srv/relayed" and is refused with "/elsewhere" or with none. An unknown or unheld
  // session is refused as well, not treated as free to take.
  struct Case {
    Json params;
    bool refused;
  } cases[] = {
      {start("s-mine", "/srv/relayed"), false},
      {start("s-mine", "/elsewhere"), true},
      {start("s-mine", std::nullopt), true},
      {start("s-no-cwd", std::nullopt), false},        // both sides lack cwd
      {start("s-other", "/srv/relayed"), true},
      {start("s-free", "/srv/relayed"), true},
      {start("s-retired-mine", "/srv/relayed"), true},  // only live sessions can be joined
      {start("s-unknown", "/srv/relayed"), true},
      {start("s-plain-mine", "/srv/local"), false},   // relay is not needed here
      {start("s-plain-other", "/srv/local"), true},
      {start(7, "/x"), false},                          // not a text: no check
      {Json{{"cwd", "/x"}}, false},
  };
  for (const auto& c : cases) {
    auto r = call("agentChat/start", c.params);
    ASSERT_TRUE(r);
    if (c.refused) {
      ASSERT_TRUE(r->error) << c.params.dump();
      EXPECT_EQ(r->error->code, -32005);
      EXPECT_EQ(r->error->message, "This shared conversation is attached to another Mac");
      EXPECT_FALSE(r->error->data);
    } else {
      EXPECT_TRUE(r->result) << c.params.dump();
    }
  }
}

TEST_F(RouterTest, HandlerErrorsPassThroughAndExceptionsBecomeInternalErrors) {
  hook({{"session/info", &throwing_handler}});
  auto r = call("session/info");
  ASSERT_TRUE(r && r->error);
  // The exception must end as an error response and not escape from handle_rpc_request.
  EXPECT_EQ(r->error->code, -32603);
}

// Redirects file descriptor 2 itself, so the text is caught however the code under test writes to
// stderr, and returns what the body wrote.
std::string capture_stderr(const std::function<void()>& body) {
  test::TempDir tmp("qmrt");
  const std::string path = tmp.file("stderr");
  // Text still waiting in the buffer belongs to the real stderr, so it is flushed before the
  // switch.
  fflush(stderr);
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
  body();
  // Flushing before the descriptor is put back keeps the body's last output in the file; later it
  // would land on the real stderr.
  fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST_F(RouterTest, SlowHandlersAreLogged) {
  hook({{"session/ping", &slow_handler}});
  // Set to values that can be recognised in the log line, which names the client, its role, the
  // method and the id.
  client_.client_id = "client-7";
  client_.role = ChannelRole::kTerminal;
  RpcRequest request{"2.0", 42, "session/ping", Json::object()};
  std::optional<RpcResponse> response;
  // The timed entry point is called directly because the call helper goes through
  // handle_rpc_request. The expected text stops at "durationMs=" since the time itself varies.
  const std::string log = capture_stderr([&] { response = dispatch_rpc_timed(request, state_, tokens_, client_, 1); });
  ASSERT_TRUE(response && response->result);
  EXPECT_NE(log.find("slow RPC handler: client=client-7 role=Terminal method=session/ping id=42 durationMs="),
            std::string::npos)
      << log;

  // Without an id the line says 0; the handler of terminal/write still ran.
  RpcRequest write{"2.0", std::nullopt, "terminal/write", Json::object()};
  // The table bindings are empty, so the delay can come only from the notification function; the
  // log line then proves that this path is timed too.
  install_router_test_hooks(RouterTestHooks{{}, [](const RequestContext&) {
                                              std::this_thread::sleep_for(std::chrono::milliseconds(300));
                                            }});
  client_.role = ChannelRole::kBulk;
  const std::string log2 = capture_stderr([&] { EXPECT_FALSE(dispatch_rpc_timed(write, state_, tokens_, client_, 1)); });
  EXPECT_NE(log2.find("role=Bulk method=terminal/write id=0 durationMs="), std::string::npos) << log2;
}

TEST(ParamReaders, StringsNumbersAndPaths) {
  EXPECT_EQ(string_param({{"a", "x"}}, "a"), "x");
  // null, a parameter list that is not an object and a null document all read as absent and give
  // an empty string.
  EXPECT_EQ(string_param({{"a", nullptr}}, "a"), "");
  EXPECT_EQ(string_param(Json::array({"a"}), "a"), "");
  EXPECT_EQ(string_param(Json(), "a"), "");

  // Keys are tried in order and null counts as absent, so a null cols moves on to columns and
  // gives 91. Large numbers stop at the top of the range: 70000 becomes 65535, where a plain cast
  // would wrap to 4464. A 0 is kept as a value.
  struct U16Case {
    Json params;
    std::optional<uint16_t> expected;
  } u16_cases[] = {
      {{{"cols", 120}}, 120},
      {{{"cols", 70000}}, 65535},
      {{{"cols", 0}}, 0},
      {{{"columns", 90}}, 90},
      {{{"cols", nullptr}, {"columns", 91}}, 91},
      {Json::array({1}), std::nullopt},
  };
  for (const auto& c : u16_cases) EXPECT_EQ(read_u16_param(c.params, {"cols", "columns"}), c.expected) << c.params.dump();
  EXPECT_EQ(read_int_param_or_default(Json::object(), "rows", 24), 24);
  EXPECT_EQ(read_int_param_or_default({{"rows", 50}}, "rows", 24), 50);

  using Paths = std::vector<std::string>;
  // A paths key decides even when it is empty or null, giving "." and hiding files; files is read
  // only when paths is absent.
  EXPECT_EQ(read_paths_param({{"paths", Json::array()}, {"files", {"a"}}}), Paths{"."});
  EXPECT_EQ(read_paths_param({{"paths", nullptr}, {"files", {"a"}}}), Paths{"."});
  EXPECT_EQ(read_paths_param({{"files", {"a", "c"}}}), (Paths{"a", "c"}));
  EXPECT_EQ(read_paths_param(Json()), Paths{"."});

  // The repository folder and the file of a git query.
  struct RepoCase {
    Json params;
    std::string repo;
    std::optional<std::string> file;
  } repo_cases[] = {
      {{{"repo", "/r"}, {"path", "a.txt"}, {"file", "b.txt"}}, "/r", "a.txt"},
      {{{"repo", nullptr}, {"path", "/p"}}, ".", "/p"},
      {{{"path", "/p"}, {"file", "b.txt"}}, "/p", "b.txt"},
      {Json::array({"x"}), ".", std::nullopt},
  };
  // The path key has two meanings. With a repo key, even a null one, it is the file, so {repo:
  // null, path: "/p"} reads as folder "." and file "/p". Without a repo key it is the folder, and
  // file names the file.
  for (const auto& c : repo_cases) {
    EXPECT_EQ(read_git_repo_param(c.params), c.repo) << c.params.dump();
    EXPECT_EQ(read_git_file_param(c.params), c.file) << c.params.dump();
  }
}

// A present value of the wrong type never becomes the default: the reader
// refuses it, naming the parameter.
TEST(ParamReaders, WrongTypesAreRefusedByName) {
  // Refusal comes before any fallback: cols 1.5 is an error although columns holds a usable 91,
  // and one number among the paths refuses the whole list. Null, by contrast, counts as absent in
  // the tests above.
  struct Case {
    std::function<void(const Json&)> read;
    Json params;
    std::string message;
  } cases[] = {
      {[](const Json& p) { string_param(p, "a"); }, {{"a", 1}}, "Invalid parameter 'a': expected a string"},
      {[](const Json& p) { path_param(p, "cwd"); }, {{"cwd", {"/x"}}}, "Invalid parameter 'cwd': expected a string"},
      {[](const Json& p) { bool_param(p, "force"); }, {{"force", "true"}}, "Invalid parameter 'force': expected a boolean"},
      {[](const Json& p) { unsigned_param(p, "n"); }, {{"n", -1}}, "Invalid parameter 'n': expected a non-negative integer"},
      {[](const Json& p) { read_u16_param(p, {"cols", "columns"}); }, {{"cols", 1.5}, {"columns", 91}},
       "Invalid parameter 'cols': expected a non-negative integer"},
      {[](const Json& p) { read_u16_param(p, {"cols", "columns"}); }, {{"cols", "80"}},
       "Invalid parameter 'cols': expected a non-negative integer"},
      {[](const Json& p) { read_paths_param(p); }, {{"paths", {1, "b"}}},
       "Invalid parameter 'paths': expected an array of strings"},
      {[](const Json& p) { read_paths_param(p); }, {{"files", "a"}}, "Invalid parameter 'files': expected an array of strings"},
      {[](const Json& p) { read_git_repo_param(p); }, {{"repo", 5}, {"path", "/p"}}, "Invalid parameter 'repo': expected a string"},
      {[](const Json& p) { read_git_repo_param(p); }, {{"path", 3}}, "Invalid parameter 'path': expected a string"},
      {[](const Json& p) { read_git_file_param(p); }, {{"file", false}}, "Invalid parameter 'file': expected a string"},
  };
  for (const auto& c : cases) {
    // Only ParamTypeError is caught, so an exception of another type fails the test. ADD_FAILURE
    // does not stop the loop, and the remaining cases still run.
    try {
      c.read(c.params);
      ADD_FAILURE() << "accepted " << c.params.dump();
    } catch (const ParamTypeError& e) {
      EXPECT_EQ(e.message(), c.message) << c.params.dump();
    }
  }
}

// Lets the reader's exception pass through, as the test below needs the router to be the one that
// catches it.
RpcResult repo_reading_handler(const RequestContext& ctx) {
  return RpcResult::success(Json(read_git_repo_param(ctx.params())));
}

TEST_F(RouterTest, AWrongTypeIsAnsweredAsInvalidParams) {
  hook({{"git/add", &repo_reading_handler}});
  auto r = call("git/add", {{"repo", 5}});
  ASSERT_TRUE(r && r->error);
  // The type error becomes -32602 with the reader's own message, while other exceptions give
  // -32603.
  EXPECT_EQ(r->error->code, -32602);
  EXPECT_EQ(r->error->message, "Invalid parameter 'repo': expected a string");
  EXPECT_FALSE(r->error->data);
  // The same binding answers a valid value, so the refusal came from the type of repo and not from
  // the setup.
  r = call("git/add", {{"repo", "/r"}});
  ASSERT_TRUE(r && r->result);
  EXPECT_EQ(*r->result, "/r");
}

}  // namespace
}  // namespace qm
