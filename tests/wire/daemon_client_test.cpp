// The one-shot daemon client: its timeouts by method family and its reading
// of answers, against a scripted peer.
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "wire/daemon_client.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Points the client at a socket in a temporary HOME for one test.
class DaemonClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied at once, as setenv may invalidate the pointer getenv returned. The optional keeps an
    // unset HOME apart from an empty one.
    saved_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("HOME", home_.path().c_str(), 1);
    ::setenv("QUILLMORET_SOCKET_PATH", socket_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("QUILLMORET_SOCKET_PATH");
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  static FakeDaemon::Responder reply(std::vector<Json> frames) {
    return [frames](const Json&) { return frames; };
  }

  // Has to stay before socket_, whose initializer asks it for a path.
  TempDir home_{"qmc"};
  std::string socket_ = home_.file("c.sock");
  std::optional<std::string> saved_home_;
};

TEST(DaemonCallTimeout, ByMethodFamily) {
  const Json none = Json::object();
  const Json share = {{"action", "coordination"}, {"method", "artifact.share"}};
  struct Case {
    std::string method;
    Json params;
    std::optional<milliseconds> explicit_timeout;
    std::chrono::seconds expected;
  };
  // For terminal.control, timeout_seconds counts only as a positive integer: it is held between 60
  // and 3600 and 15 s are added, so 10 gives 60 + 15 = 75 and 7200 gives 3600 + 15 = 3615. Zero,
  // negative, text and 12.0 fall back to 70. An artifact share stays at 930 for a 10, while 3000
  // raises it to 3015. An explicit 100 s replaces the 70 s default yet does not cut 315 down.
  // cloud.bridge.call with a 10 still gets 70.
  const std::vector<Case> cases = {
      {"terminal.control", {{"timeout_seconds", 10}}, std::nullopt, 75s},
      {"terminal.control", {{"timeout_seconds", 7200}}, std::nullopt, 3615s},
      {"terminal.control", {{"timeout_seconds", 0}}, std::nullopt, 70s},
      {"terminal.control", {{"timeout_seconds", "300"}}, std::nullopt, 70s},
      {"terminal.control", {{"timeout_seconds", -5}}, std::nullopt, 70s},
      {"terminal.control", {{"timeout_seconds", 12.0}}, std::nullopt, 70s},
      {"terminal.control", none, std::nullopt, 70s},
      {"terminal.control", share, std::nullopt, 930s},
      // An artifact share is never given up before the daemon's approval wait.
      {"terminal.control", {{"action", "coordination"}, {"method", "artifact.share"}, {"timeout_seconds", 10}},
       std::nullopt, 930s},
      {"terminal.control", {{"action", "coordination"}, {"method", "artifact.share"}, {"timeout_seconds", 3000}},
       std::nullopt, 3015s},
      {"terminal.control", share, 30s, 930s},
      {"terminal.control", {{"timeout_seconds", 300}}, 100s, 315s},
      {"terminal.control", none, 100s, 100s},
      {"session/info", none, 5s, 5s},
      {"browser.open", none, std::nullopt, 1020s},
      {"computer.command", none, std::nullopt, 260s},
      {"device.list", none, std::nullopt, 650s},
      {"cloud.bridge.call", {{"timeout_seconds", 10}}, std::nullopt, 70s},
      {"session/info", none, std::nullopt, 70s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemon_call_timeout(c.method, c.params, c.explicit_timeout), milliseconds(c.expected))
        << c.method << " " << c.params.dump();
  }
}

// The reader caps 5000 at 3600 and refuses 1e2, which is held as a floating-point number though
// its value is whole. The client's wait has a floor of 60, both for 10 and for no value.
TEST(DaemonCallTimeout, ParameterReaders) {
  EXPECT_EQ(read_timeout_seconds({{"timeout_seconds", 5000}}), std::chrono::seconds(3600));
  EXPECT_EQ(read_timeout_seconds({{"timeout_seconds", 1e2}}), std::nullopt);
  EXPECT_EQ(compute_client_wait_timeout({{"timeout_seconds", 10}}), std::chrono::seconds(60));
  EXPECT_EQ(compute_client_wait_timeout(Json::object()), std::chrono::seconds(60));
  EXPECT_FALSE(is_artifact_share_request({{"action", "coordination"}, {"method", 1}}));
}

TEST_F(DaemonClientTest, SkipsFramesUntilTheResponseWithIdOne) {
  // The first frame has no id and the second has id 2, so both are passed over; taking the first
  // frame with a result would yield "wrong".
  FakeDaemon fake(socket_, reply({Json{{"jsonrpc", "2.0"}, {"method", "terminal/output"}, {"params", {}}},
                                  Json{{"jsonrpc", "2.0"}, {"id", 2}, {"result", "wrong"}},
                                  Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"ok", true}}}}}));
  auto outcome = call_daemon_rpc("x/y", {{"a", 1}});
  // The streamed std::get runs only when the assertion fails, which is when the outcome does hold
  // the error.
  ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << std::get<DaemonRpcError>(outcome).message;
  EXPECT_EQ(std::get<Json>(outcome), Json({{"ok", true}}));

  ASSERT_EQ(fake.hellos().size(), 1u);
  EXPECT_EQ(fake.hellos()[0], Json({{"transport", "quillmoret-rpc"},
                                    {"version", 1},
                                    {"clientId", "remote-dev-cli-" + std::to_string(::getpid())}}));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0], Json({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "x/y"}, {"params", {{"a", 1}}}}));
}

TEST_F(DaemonClientTest, NullResultIsASuccess) {
  // Success depends on the result member being there, not on its value; a response without the
  // member fails in FailuresTheClientDetects.
  FakeDaemon fake(socket_, reply({Json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", nullptr}}}));
  auto outcome = call_daemon_rpc("x", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(outcome));
  EXPECT_TRUE(std::get<Json>(outcome).is_null());
}

TEST_F(DaemonClientTest, ErrorMembersBecomeTheErrorRecord) {
  struct Case {
    Json error;
    std::string message;
    int64_t code;
  };
  // Non-empty text in data is appended to the message after a colon, while empty data adds
  // nothing. A code that is missing or not a number becomes -32603, a missing message becomes
  // "request failed", and an error that is plain text gets both defaults.
  const std::vector<Case> cases = {
      {{{"code", -32006}, {"message", "not confirmed"}, {"data", "app away"}}, "not confirmed: app away", -32006},
      {{{"code", -32001}, {"message", "gone"}, {"data", ""}}, "gone", -32001},
      {{{"message", "no code"}}, "no code", -32603},
      {{{"code", "x"}, {"message", "text code"}}, "text code", -32603},
      {{{"code", -1}}, "request failed", -1},
      {"just text", "request failed", -32603},
  };
  for (const auto& c : cases) {
    // Each case has its own daemon, destroyed at the end of the iteration, before the next one
    // takes the same socket path.
    FakeDaemon fake(socket_, reply({Json{{"jsonrpc", "2.0"}, {"id", 1}, {"error", c.error}}}));
    auto outcome = call_daemon_rpc("x", Json::object());
    ASSERT_TRUE(std::holds_alternative<DaemonRpcError>(outcome)) << c.error.dump();
    EXPECT_EQ(std::get<DaemonRpcError>(outcome).message, c.message);
    EXPECT_EQ(std::get<DaemonRpcError>(outcome).code, c.code);
  }
}

TEST_F(DaemonClientTest, FailuresTheClientDetects) {
  // Compares only the start of the message, so the detail after it may vary. The failures below
  // share the code -32003.
  auto expect_error = [](const DaemonRpcOutcome& outcome, const std::string& prefix) {
    ASSERT_TRUE(std::holds_alternative<DaemonRpcError>(outcome));
    EXPECT_EQ(std::get<DaemonRpcError>(outcome).message.rfind(prefix, 0), 0u)
        << std::get<DaemonRpcError>(outcome).message;
    EXPECT_EQ(std::get<DaemonRpcError>(outcome).code, -32003);
  };
  expect_error(call_daemon_rpc("x", Json::object()),
               "failed to connect to Quillmoret remote server at " + socket_ + ": ");
  {
    FakeDaemon fake(socket_, nullptr, Json{{"transport", "quillmoret-rpc"}, {"version", 2}});
    expect_error(call_daemon_rpc("x", Json::object()), "remote server returned an incompatible transport handshake");
  }
  {
    // The id matches but there is neither result nor error, so the frame is taken as the answer
    // and then refused.
    FakeDaemon fake(socket_, reply({Json{{"jsonrpc", "2.0"}, {"id", 1}}}));
    expect_error(call_daemon_rpc("x", Json::object()), "remote server response did not include a result");
  }
  {
    FakeDaemon fake(socket_, reply({}));  // never answers
    expect_error(call_daemon_rpc("x", Json::object(), milliseconds(300)), "failed to read response: ");
  }
}

TEST_F(DaemonClientTest, EmptySocketVariableMeansTheDefaultSocket) {
  ::setenv("QUILLMORET_SOCKET_PATH", "", 1);
  ::mkdir(home_.file(".quillmoret").c_str(), 0700);
  // SetUp pointed HOME at the temporary folder, so the default path lies inside it. The folder
  // made above has to exist before a socket can be bound there.
  FakeDaemon fake(home_.file(".quillmoret/quillmoret-dev-server.sock"));
  auto outcome = send_daemon_request("some.method", Json::object());
  ASSERT_TRUE(std::holds_alternative<Json>(outcome)) << std::get<std::string>(outcome);
  EXPECT_EQ(std::get<Json>(outcome)["echo"], "some.method");
}

}  // namespace
}  // namespace qm::test
