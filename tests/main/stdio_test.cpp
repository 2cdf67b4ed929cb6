// The legacy stdio server over pipes: handshake, answers, skipped frames and
// the end of input.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "wire/frame.h"
#include "wire/handshake.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// One server process with its own home directory and a client on its pipes. Member order matters:
// err_path and child use home, and client uses child. Destruction runs in reverse, so the
// directory goes last.
struct StdioSession {
  TempDir home{"qms"};
  std::string err_path = home.file("stderr");
  ChildProcess child = ChildProcess::spawn({binary_path()}, test_environment(home.path()), true, err_path);
  // The client gets duplicates of the pipe ends, so it and the child object can each close their
  // own. Close-on-exec keeps the copies out of processes started later.
  TestClient client{::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0), ::fcntl(child.stdin_fd(), F_DUPFD_CLOEXEC, 0)};

  std::string err() const { return slurp(err_path); }
  // The server sees the end of its input only when every write end of the pipe is closed, so both
  // the client's duplicate and the child's original must go.
  void close_input() {
    client.close();
    child.close_stdin();
  }
};

TEST(StdioServer, AnswersAfterTheHandshakeAndEndsWithItsInput) {
  StdioSession s;
  auto ack = s.client.hello("stdio-client");
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)["transport"], "quillmoret-rpc");
  EXPECT_EQ((*ack)["serverVersion"], "0.9.61");

  auto info = s.client.call("session/info");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["id"], 1);
  ASSERT_TRUE(info->contains("result")) << info->dump();
  // The stdio client itself is counted as a connected client.
  EXPECT_EQ((*info)["result"]["connectedClients"], 1);

  // Any answer proves the round trip, even "Method not found".
  auto unknown = s.client.call("no/such");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"]["code"], -32601);

  s.close_input();
  EXPECT_EQ(s.child.wait(10s), 0);
  // Compared whole, so any extra line on stderr fails the test. It is read after the exit, when
  // nothing more can be written.
  EXPECT_EQ(s.err(), "quillmoret-dev-server v0.9.61 ready\n");
}

TEST(StdioServer, FrameThatIsNotARequestIsSkipped) {
  StdioSession s;
  ASSERT_TRUE(s.client.hello("stdio-client"));
  ASSERT_TRUE(s.client.send_raw("this is not json"));
  auto next = s.client.call("no/such");
  ASSERT_TRUE(next);
  // The raw frame used up no request id, so this is the client's first request, and its answer
  // shows that the session outlived the bad frame.
  EXPECT_EQ((*next)["id"], 1);
  EXPECT_NE(s.err().find("Failed to parse request: "), std::string::npos) << s.err();
  s.close_input();
  EXPECT_EQ(s.child.wait(10s), 0);
}

TEST(StdioServer, BackgroundRequestsAreAnsweredByTheWorkers) {
  StdioSession s;
  ASSERT_TRUE(s.client.hello("stdio-client"));
  // fs/stat runs on a background worker; several in flight all come back.
  std::vector<uint64_t> ids;
  // All eight requests are sent before any answer is awaited, so they can overlap on the workers.
  for (int i = 0; i < 8; ++i) ids.push_back(s.client.send_request("fs/stat", {{"path", s.home.path()}}));
  for (uint64_t id : ids) {
    // Waiting by id lets the answers arrive in any order.
    auto response = s.client.wait_response(id);
    ASSERT_TRUE(response) << id;
    EXPECT_TRUE(response->contains("result") || response->contains("error"));
  }
  s.close_input();
  EXPECT_EQ(s.child.wait(10s), 0);
}

TEST(StdioServer, FirstFrameMustBeAHello) {
  StdioSession s;
  // A well-formed request, but not a hello: it is refused for its position, not its content.
  s.client.send_request("session/info");
  EXPECT_TRUE(s.client.wait_closed(10s));
  EXPECT_EQ(s.child.wait(10s), 1);
  // Searching backwards from position 0 makes this a prefix test, which leaves the reason after
  // the colon open. The ready line comes first, so it is printed before the handshake is judged.
  EXPECT_EQ(s.err().rfind("quillmoret-dev-server v0.9.61 ready\nquillmoret-dev-server error: Invalid transport handshake: ", 0),
            0u)
      << s.err();
}

TEST(StdioServer, BrokenFrameEndsTheSessionWithStatusZero) {
  StdioSession s;
  ASSERT_TRUE(s.client.hello("stdio-client"));
  // The explicit length is needed because a string built from a plain literal would stop at the
  // first zero byte.
  ASSERT_TRUE(s.client.send_bytes(std::string("\0\0\0\0", 4)));  // length 0 is refused
  // The input is still open here, so the server ends by its own decision. Compare the frame with
  // bad JSON above, which is merely skipped.
  EXPECT_EQ(s.child.wait(10s), 0);
  EXPECT_NE(s.err().find("Failed to read RPC frame: Invalid frame length: 0"), std::string::npos) << s.err();
}

// The stdio server's terminal sinks kick the cloud bridge's turn sync too:
// the automatic mirror hears of a terminal's exit.
TEST(StdioServer, ATerminalExitOffersTheAutomaticMirrorASnapshot) {
  StdioSession s;
  ASSERT_TRUE(s.client.hello("mac-s"));
  // The home directory is resolved first because canonical needs an existing path; "/work" is
  // created only on the next line.
  const std::string root = std::filesystem::canonical(s.home.path()).string() + "/work";
  std::filesystem::create_directories(root);
  const std::string workspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a0e";
  auto registered = s.client.call("cloud.bridge.register", {{"workspace_id", workspace},
                                                            {"root", root},
                                                            {"token", std::string(32, 't')},
                                                            {"device", "Stdio"},
                                                            {"automatic", true}});
  ASSERT_TRUE(registered && registered->contains("result")) << (registered ? registered->dump() : "");
  const std::string terminal_id = "7e000000-0000-4000-8000-0000000000e1";
  // The terminal starts in the registered root, which ties it to the workspace named in the offer
  // below.
  auto created = s.client.call("terminal/create", {{"terminalId", terminal_id}, {"cwd", root}});
  ASSERT_TRUE(created && created->contains("result")) << (created ? created->dump() : "");
  // Terminal input travels as base64; this line makes the shell exit, the event that should
  // trigger the offer.
  ASSERT_TRUE(s.client.call("terminal/write", {{"terminalId", terminal_id}, {"data", encode_base64("exit\n")}}));

  auto offer = s.client.wait_notification("terminal/control", 30s);
  ASSERT_TRUE(offer);
  // A reference into offer, which must stay alive and unchanged until the last use of request.
  const Json& request = (*offer)["params"];
  EXPECT_EQ(request["method"], "sync.apply");
  EXPECT_EQ(request["workspace_id"], workspace);
  EXPECT_EQ(request["params"]["reason"], "turn");
  EXPECT_TRUE(request["params"]["generation"].is_string());
  // The offer is a request in the other direction, carried by a notification, so the client
  // answers with a call that returns its request_id.
  auto answered = s.client.call("terminal/controlResult", {{"request_id", request["request_id"]}, {"ok", true}});
  EXPECT_TRUE(answered && answered->contains("result")) << (answered ? answered->dump() : "");
  s.close_input();
  EXPECT_EQ(s.child.wait(10s), 0);
}

}  // namespace
}  // namespace qm::test
