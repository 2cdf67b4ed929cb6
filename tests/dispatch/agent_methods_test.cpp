/*
 * Checks how the agent methods read their parameters, what they refuse and what they answer. The
 * fixture tests call a handler directly with server state of their own and a temporary HOME, so
 * they need no daemon. The last test sends the same methods through a real daemon, because that is
 * where answers and the log could give away a credential. Faults in reading a request carry the
 * reader's text as error data, while values that were read and then refused carry a message alone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dispatch/request_context.h"
#include "dispatch/router.h"
#include "dispatch/server_state.h"
#include "support/agent_programs.h"
#include "support/method_call.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm {
namespace {

// GoogleTest builds a new fixture for each test, so server state, tokens and HOME aren't carried
// from one test to the next.
class AgentMethodsTest : public ::testing::Test {
 protected:
  // Login shells read the profile of the HOME the daemon runs with.
  void SetUp() override {
    env_.set("HOME", home_.path());
    // Replaces the SHELL of whoever runs the tests, so that the results don't depend on it.
    env_.set("SHELL", "/bin/sh");
  }
  // Takes any JSON value, not just an object, because the tests also send parameters as an array
  // or as a bare string.
  RpcResult call(const std::string& method, Json params) {
    return test::call_method_handler(method, std::move(params), *state_, tokens_, client_);
  }

  std::shared_ptr<ServerState> state_ = new_server_state();
  SessionTokenRegistry tokens_;
  ClientContext client_{"agent-test-client", {}, ChannelRole::kControl};
  // Members are destroyed in reverse order: env_ goes first, while the folder that HOME names
  // still exists.
  test::TempDir home_{"qmagm"};
  test::ScopedEnv env_;
};

// A method added to this family has to be added to this list by hand; nothing here finds it.
TEST_F(AgentMethodsTest, EveryMethodRunsOnTheWorker) {
  for (const char* method : {"agent/detect", "agent/catalog", "agent/readiness", "agent/prepare"}) {
    EXPECT_TRUE(runs_on_background_worker(method)) << method;
  }
}

// Each case must fail with the invalid-parameters code. The message depends on the method and the
// kind of fault, and the data, where there is any, names the member at fault.
TEST_F(AgentMethodsTest, ReadingFaultsAnswerTheMethodsMessageWithTheReadersText) {
  struct Case {
    const char* method;
    Json params;
    const char* message;
    const char* data;  // nullptr: no data
  };
  const Json candidate = {{"definitionId", "x"}, {"executables", {"sh"}}};
  // Rows with nullptr were read without a fault and refused afterwards: for a control character in
  // cwd or shell, an environment name that is empty or holds "=", an empty list of agents, or an
  // agent name of 129 characters. A fault inside a candidate is reported with "candidates: " in
  // front. The array row has four elements where detection takes three at most.
  const Case cases[] = {
      {"agent/detect", Json::object(), "Invalid remote agent detection request", "missing field `cwd`"},
      {"agent/detect", {{"cwd", "/"}}, "Invalid remote agent detection request", "missing field `candidates`"},
      {"agent/detect", {{"cwd", 5}, {"candidates", Json::array()}}, "Invalid remote agent detection request",
       "invalid type for `cwd`: expected a string"},
      {"agent/detect", {{"cwd", "/"}, {"candidates", {{{"definitionId", "x"}}}}},
       "Invalid remote agent detection request", "candidates: missing field `executables`"},
      {"agent/detect", {{"cwd", "/"}, {"candidates", {{{"definitionId", "x"}, {"executables", {1}}}}}},
       "Invalid remote agent detection request", "candidates: invalid type for `executables`: expected an array of strings"},
      {"agent/detect", "text", "Invalid remote agent detection request", "invalid type: expected an object or an array"},
      {"agent/detect", {"/", Json::array(), "/bin/sh", "extra"}, "Invalid remote agent detection request",
       "invalid length 4, expected at most 3 elements"},
      {"agent/detect", {{"cwd", "/"}, {"candidates", Json::array()}, {"shell", "/bin/\x01sh"}},
       "Remote agent detection request exceeds safe limits", nullptr},
      {"agent/catalog", {{"cwd", "/"}, {"environment", {{"A", 1}}}}, "Invalid remote agent catalog request",
       "invalid type for `environment`: expected an object of strings"},
      {"agent/catalog", {{"cwd", "/"}, {"offline", "yes"}}, "Invalid remote agent catalog request",
       "invalid type for `offline`: expected a boolean"},
      {"agent/catalog", {{"cwd", "/"}, {"environment", {{"A=B", "1"}}}}, "Remote agent catalog environment is invalid",
       nullptr},
      {"agent/readiness", {{"cwd", "/"}}, "Invalid agent readiness request", "missing field `definitionIds`"},
      {"agent/readiness", {{"cwd", "/\t"}, {"definitionIds", {"codex"}}}, "Agent readiness request exceeds safe limits",
       nullptr},
      {"agent/readiness", {{"cwd", "/"}, {"environment", {{"", "x"}}}, {"definitionIds", {"codex"}}},
       "Agent readiness environment is invalid", nullptr},
      {"agent/readiness", {{"cwd", "/"}, {"definitionIds", Json::array()}}, "Agent readiness request names invalid agents",
       nullptr},
      {"agent/prepare", {{"cwd", "/"}}, "Invalid agent prepare request", "missing field `definitionId`"},
      {"agent/prepare", {{"cwd", "/"}, {"definitionId", std::string(129, 'a')}},
       "Agent prepare request names an invalid agent", nullptr},
      {"agent/prepare", {{"cwd", "/"}, {"shell", "a\nb"}, {"definitionId", "codex"}},
       "Agent readiness request exceeds safe limits", nullptr},
  };
  (void)candidate;
  for (const auto& c : cases) {
    // Names the failing row. The cut at 80 characters keeps the row with the long agent name
    // readable.
    SCOPED_TRACE(std::string(c.method) + " " + dump_json(c.params).substr(0, 80));
    RpcResult r = call(c.method, c.params);
    // A row that is accepted ends the whole test here, since there would be no error to read
    // below.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
    EXPECT_EQ(r.error().message, c.message);
    if (c.data) {
      EXPECT_EQ(r.error().data, std::optional<std::string>(c.data));
    } else {
      // Data that turns up where none is expected is a failure too, so a refused value can't slip
      // into the answer unnoticed.
      EXPECT_FALSE(r.error().data.has_value());
    }
  }
}

TEST_F(AgentMethodsTest, ObjectAndArrayFormsAndMembersNotListed) {
  // The first candidate has a member the reader doesn't know, the second is written as an array of
  // id and programs, and the third has an empty id.
  const Json candidates = {{{"definitionId", "shell"}, {"executables", {"sh"}}, {"vendor", "ignored"}},
                           {"array-form", {"no-such-program", "sh"}},
                           {{"definitionId", ""}, {"executables", {"sh"}}}};
  // The same request as an object and as arrays in the order cwd, candidates, shell. The last
  // position may be left off or null.
  for (const Json& params : {Json{{"cwd", "/"}, {"candidates", candidates}, {"unknown", true}},
                             Json{"/", candidates}, Json{"/", candidates, nullptr}}) {
    RpcResult r = call("agent/detect", params);
    ASSERT_TRUE(r.ok()) << r.error().message << " " << r.error().data.value_or("");
    // "array-form" is found through its second program, so one that exists is enough. The
    // candidate with the empty id is dropped without failing the request, although its program
    // exists.
    EXPECT_EQ(r.value(), (Json{{"availableDefinitionIds", {"shell", "array-form"}}}));
  }

  // The array form again, with null in the second position. PATH names a folder that isn't meant
  // to exist, and the call must succeed even so.
  RpcResult catalog = call("agent/catalog", Json{"/", nullptr, {{"PATH", "/nonexistent"}}, {"HOME"}, false});
  ASSERT_TRUE(catalog.ok());
  EXPECT_EQ(catalog.value()["platform"], "linux");
  RpcResult catalog_extra = call("agent/catalog", {{"cwd", "/"}, {"environment", {{"PATH", "/nonexistent"}}}, {"extra", 1}});
  EXPECT_TRUE(catalog_extra.ok());

  RpcResult ready = call("agent/readiness", Json{"/", nullptr, {{"PATH", "/nonexistent"}}, {"codex", "other"}, true});
  ASSERT_TRUE(ready.ok());
  EXPECT_EQ(ready.value()["platform"], "linux");
  // Two names were asked for and one entry comes back: a name without an entry is left out,
  // whereas an empty list of names is refused.
  ASSERT_EQ(ready.value()["agents"].size(), 1u);
}

// Both requests are well formed, so these are answers about the host and not parameter faults. The
// daemon test below sees the same code as the number -32004.
TEST_F(AgentMethodsTest, PrepareNeverSucceeds) {
  RpcResult known = call("agent/prepare", {{"cwd", "/"}, {"definitionId", "codex"}});
  ASSERT_FALSE(known.ok());
  EXPECT_EQ(known.error().code, rpc_code::kNoLongerPending);
  EXPECT_EQ(known.error().message, "Only macOS holds back downloaded programs");
  // Another agent gets a different message, which repeats the name from the request.
  RpcResult other = call("agent/prepare", Json{"/", nullptr, Json::object(), "claude"});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().code, rpc_code::kNoLongerPending);
  EXPECT_EQ(other.error().message, "Quillmoret can't prepare claude on this host");
}

// Through the daemon: the answers carry no credential value, and neither
// does daemon.log.
TEST(AgentMethodsDaemon, CatalogAndReadinessKeepSecretsOut) {
  test::TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  test::install_managed_program(daemon.home(), test::agent_fixture("quillmoret"));
  std::filesystem::create_directories(daemon.home() + "/.quillmoret");
  // The unnamed stream is closed at the end of this statement, so the key is in the file before
  // the daemon is asked.
  std::ofstream(daemon.home() + "/.quillmoret/.env") << "OPENROUTER_API_KEY=or-file-secret-1\n";

  test::TestClient client = daemon.client("agent-e2e");
  // One key comes with the request and the other is only in the .env file, so both sources are
  // covered by the search at the end.
  auto answer = client.call("agent/catalog", {{"cwd", daemon.home()},
                                              {"environment", {{"OPENAI_API_KEY", "sk-request-secret-2"},
                                                               {"STANDIN_VERSION", "v7.7.7"}}},
                                              {"credentialKeys", {"OPENAI_API_KEY", "OPENROUTER_API_KEY"}}});
  ASSERT_TRUE(answer);
  const Json& result = (*answer)["result"];
  EXPECT_EQ(result["version"], "7.7.7");
  EXPECT_EQ(result["executable"], daemon.home() + "/.quillmoret/bin/quillmoret");
  // A credential that is set shows as "1" in place of its value. STANDIN_VERSION was in the
  // request too but isn't listed.
  EXPECT_EQ(result["environment"], (Json{{"OPENAI_API_KEY", "1"}, {"OPENROUTER_API_KEY", "1"}, {"HOME", daemon.home()}}));
  // Names just the key that came from the file, not the one from the request.
  EXPECT_EQ(result["environmentFile"], (Json{"OPENROUTER_API_KEY"}));
  EXPECT_TRUE(result["catalog"].is_object());

  // A value of the wrong type must fail without being quoted in the error, which the search below
  // checks.
  auto bad = client.call("agent/catalog", {{"cwd", "/"}, {"environment", {{"OPENAI_API_KEY", 12345678}}}});
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["error"]["message"], "Invalid remote agent catalog request");

  auto ready = client.call("agent/readiness", {{"cwd", "~"}, {"definitionIds", {"codex"}},
                                               {"environment", {{"PATH", test::kCodexInstall + "/node_modules/.bin"},
                                                                {"ZAI_API_KEY", "zai-secret-3"}}}});
  ASSERT_TRUE(ready);
  EXPECT_EQ((*ready)["result"]["agents"][0]["packageKind"], "file");

  auto prepare = client.call("agent/prepare", {{"cwd", "/"}, {"definitionId", "codex"}});
  ASSERT_TRUE(prepare);
  EXPECT_EQ((*prepare)["error"]["code"], -32004);

  // Joins whole responses, not just results, so that error data is searched as well. The log is
  // read last, after all the calls that might write to it.
  const std::string everything = dump_json(*answer) + dump_json(*bad) + dump_json(*ready) + daemon.read_log();
  for (const char* secret : {"or-file-secret-1", "sk-request-secret-2", "zai-secret-3", "12345678"}) {
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace qm
