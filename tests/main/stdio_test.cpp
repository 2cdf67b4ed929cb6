// The legacy stdio server over pipes: handshake, answers, skipped frames and
// the end of input.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "wire/frame.h"
#include "wire/handshake.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

struct StdioSession {
  TempDir home{"qms"};
  std::string err_path = home.file("stderr");
  ChildProcess child = ChildProcess::spawn({binary_path()}, test_environment(home.path()), true, err_path);
  TestClient client{::fcntl(child.stdout_fd(), F_DUPFD_CLOEXEC, 0), ::fcntl(child.stdin_fd(), F_DUPFD_CLOEXEC, 0)};

  std::string err() const { return slurp(err_path); }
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
  EXPECT_EQ((*info)["result"]["connectedClients"], 1);

  // Any answer proves the round trip, even "Method not found".
  auto unknown = s.client.call("no/such");
  ASSERT_TRUE(unknown);
  EXPECT_EQ((*unknown)["error"]["code"], -32601);

  s.close_input();
  EXPECT_EQ(s.child.wait(10s), 0);
  EXPECT_EQ(s.err(), "quillmoret-dev-server v0.9.61 ready\n");
}

TEST(StdioServer, FrameThatIsNotARequestIsSkipped) {
  StdioSession s;
  ASSERT_TRUE(s.client.hello("stdio-client"));
  ASSERT_TRUE(s.client.send_raw("this is not json"));
  auto next = s.client.call("no/such");
  ASSERT_TRUE(next);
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
  for (int i = 0; i < 8; ++i) ids.push_back(s.client.send_request("fs/stat", {{"path", s.home.path()}}));
  for (uint64_t id : ids) {
    auto response = s.client.wait_response(id);
    ASSERT_TRUE(response) << id;
    EXPECT_TRUE(response->contains("result") || response->contains("error"));
  }
  s.close_input();
  EXPECT_EQ(s.child.wait(10s), 0);
}

TEST(StdioServer, FirstFrameMustBeAHello) {
  StdioSession s;
  s.client.send_request("session/info");
  EXPECT_TRUE(s.client.wait_closed(10s));
  EXPECT_EQ(s.child.wait(10s), 1);
  EXPECT_EQ(s.err().rfind("quillmoret-dev-server v0.9.61 ready\nquillmoret-dev-server error: Invalid transport handshake: ", 0),
            0u)
      << s.err();
}

TEST(StdioServer, BrokenFrameEndsTheSessionWithStatusZero) {
  StdioSession s;
  ASSERT_TRUE(s.client.hello("stdio-client"));
  ASSERT_TRUE(s.client.send_bytes(std::string("\0\0\0\0", 4)));  // length 0 is refused
  EXPECT_EQ(s.child.wait(10s), 0);
  EXPECT_NE(s.err().find("Failed to read RPC frame: Invalid frame length: 0"), std::string::npos) << s.err();
}

}  // namespace
}  // namespace qm::test
