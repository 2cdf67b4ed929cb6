// The coordination envelope and the variables it reads.
#include "coordination/envelope.h"

#include <gtest/gtest.h>

#include "support/scoped_env.h"

namespace qm::test {
namespace {

class Envelope : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests compare whole envelopes, so a value inherited from the shell would show up as an
    // extra member.
    for (const char* name : {"QUILLMORET_MANAGER_AGENT_ID", "QUILLMORET_TERMINAL_ID", "QUILLMORET_CHAT_RUN_ID",
                             "QUILLMORET_WORKTREE_PATH"}) {
      env_.unset(name);
    }
  }
  ScopedEnv env_;
};

TEST_F(Envelope, ParamsThatAreNoObjectBecomeEmptyAndTheTimeoutIsAtLeastOne) {
  env_.set("QUILLMORET_MANAGER_AGENT_ID", "mgr");
  // An array, a text, null and a number are each replaced by an empty object, to which the manager
  // is then added. The timeout of 0 is raised to 1, while 45 below passes unchanged.
  for (const Json& given : {Json::array({1, 2}), Json("text"), Json(nullptr), Json(7)}) {
    EXPECT_EQ(build_coordination_request("agent.list", given, 0),
              Json({{"action", "coordination"},
                    {"method", "agent.list"},
                    {"params", {{"manager", "mgr"}}},
                    {"timeout_seconds", 1}}))
        << given.dump();
  }
  EXPECT_EQ(build_coordination_request("m", Json::object(), 45)["timeout_seconds"], 45);
}

TEST_F(Envelope, AManagerMemberIsKeptEvenWhenNull) {
  env_.set("QUILLMORET_MANAGER_AGENT_ID", "mgr");
  // The presence of the member decides, not its value: null and false keep the variable's manager
  // out just as "own" does, in all three builders.
  EXPECT_EQ(build_coordination_request("m", {{"manager", nullptr}}, 5)["params"], Json({{"manager", nullptr}}));
  EXPECT_EQ(build_coordination_envelope("m", {{"manager", "own"}})["params"], Json({{"manager", "own"}}));
  EXPECT_EQ(build_artifact_coordination_request("m", {{"manager", false}})["params"]["manager"], false);
}

TEST_F(Envelope, IdentityMembersComeFromNonEmptyValidVariables) {
  // Without any variable: only the fixed members.
  EXPECT_EQ(build_coordination_envelope("terminal.notify", {{"title", "t"}}),
            Json({{"action", "coordination"}, {"method", "terminal.notify"}, {"params", {{"title", "t"}}}}));

  env_.set("QUILLMORET_TERMINAL_ID", "term-1");
  env_.set("QUILLMORET_CHAT_RUN_ID", "");
  env_.set("QUILLMORET_WORKTREE_PATH", "/srv/tree/../tree");  // sent as it is
  // JSON text must be UTF-8, so such a value could not be sent; it is dropped and the params stay
  // without a manager.
  env_.set("QUILLMORET_MANAGER_AGENT_ID", "\xff\xfe");        // not UTF-8: unset
  EXPECT_EQ(build_coordination_request("agent.message", {{"to", "a"}}, 30),
            Json({{"action", "coordination"},
                  {"method", "agent.message"},
                  {"params", {{"to", "a"}}},
                  {"timeout_seconds", 30},
                  {"terminal_id", "term-1"},
                  {"worktree_path", "/srv/tree/../tree"}}));
  // The helper gives the same verdict: invalid and empty values both read as absent.
  EXPECT_EQ(nonempty_env("QUILLMORET_MANAGER_AGENT_ID"), std::nullopt);
  EXPECT_EQ(nonempty_env("QUILLMORET_CHAT_RUN_ID"), std::nullopt);
  EXPECT_EQ(nonempty_env("QUILLMORET_TERMINAL_ID"), "term-1");
}

TEST_F(Envelope, TheArtifactFormForcesTheChatRunAndHasNoTimeout) {
  env_.set("QUILLMORET_CHAT_RUN_ID", "run-9");
  // The variable overrides a `chat_run_id` given by the caller, so "other" becomes "run-9", both
  // in the params and at the top level. The exact comparison also shows that no `timeout_seconds`
  // is added.
  const Json sent = build_artifact_coordination_request("artifact.get", {{"id", "a1"}, {"chat_run_id", "other"}});
  EXPECT_EQ(sent, Json({{"action", "coordination"},
                        {"method", "artifact.get"},
                        {"params", {{"id", "a1"}, {"chat_run_id", "run-9"}}},
                        {"chat_run_id", "run-9"}}));
  env_.unset("QUILLMORET_CHAT_RUN_ID");
  // Without the variable nothing is forced and the caller's own value stays.
  EXPECT_EQ(build_artifact_coordination_request("artifact.get", {{"chat_run_id", "own"}})["params"]["chat_run_id"],
            "own");
}

}  // namespace
}  // namespace qm::test
