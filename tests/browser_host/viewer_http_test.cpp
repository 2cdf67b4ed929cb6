// The viewer's loopback HTTP endpoint in the test's process: the header
// checks, every refusal with its status and message, the binding of a
// command to its attachment, the idle limit of a token, detach and the cap
// on open connections. The host behind it is a stand-in on a Unix socket
// that answers each command with what it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/scoped_fd.h"
#include "browser_host/frames.h"
#include "browser_host/viewer/endpoint.h"
#include "browser_host/viewer/http_head.h"
#include "browser_host/viewer/http_server.h"
#include "support/test_client.h"
#include "support/viewer_http_client.h"
#include "wire/unix_socket.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;
using browser::BrowserViewerAttachment;
using browser::BrowserViewerEndpoint;

// Drives the viewer endpoint over real loopback TCP and checks what comes back on the wire. A
// request goes from the test thread to the accept loop, which runs in a thread of its own, and an
// accepted command goes on as a frame to the Unix socket where EchoHost listens. The echo shows
// which method and params the endpoint forwarded, so the binding can be read from the reply. Tests
// and endpoint share one table of attachments, touched under its lock once the accept loop runs.
// The socket path and the attachment must be in place before that loop starts.
const std::string kToken(64, 'a');

// Answers {"method", "params"} as the result; params "fail" makes the
// command fail with that text.
class EchoHost {
 public:
  // The listener is bound before the thread starts, so a connection made right after the
  // constructor returns is queued even if the thread has not reached accept yet. Connections are
  // served one at a time, one request each.
  explicit EchoHost(const std::string& path) {
    listener_ = std::get<int>(bind_private_unix_listener(path));
    thread_ = std::thread([this] {
      for (;;) {
        // The only way out of the loop is a failing accept, which the destructor brings about by
        // shutting the listener down.
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ScopedFd connection(fd);
        auto request = browser::read_browser_frame(fd);
        // A connection that closes early or sends no readable frame is dropped, and the loop goes
        // on to the next one.
        if (!std::holds_alternative<Json>(request)) continue;
        const Json& r = std::get<Json>(request);
        // The request's id is copied into the reply, so the reply can be matched to the request it
        // answers.
        Json reply = {{"id", r["id"]}};
        // A test picks the host's outcome through the params: {"fail": "TypeError: x"} comes back
        // as an error with that message, anything else as a result.
        if (r["params"].contains("fail")) {
          reply["error"] = {{"message", r["params"]["fail"]}};
        } else {
          reply["result"] = {{"method", r["method"]}, {"params", r["params"]}};
        }
        (void)browser::write_browser_frame(fd, reply);
      }
    });
  }
  // The order matters: shutdown wakes the blocked accept, join waits until the thread no longer
  // uses the descriptor, and only then is it closed. Closing first could let the number be reused
  // while the thread still accepts on it.
  ~EchoHost() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

 private:
  int listener_ = -1;
  std::thread thread_;
};

// Each test gets a fresh endpoint, host, port and temporary directory, so an expired or detached
// token in one test cannot affect the next.
class ViewerHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is set first because EchoHost binds to it in the next step. The table is filled
    // here without its lock, as no other thread uses the endpoint yet.
    endpoint_->socket_path = dir_.file("h.sock");
    host_ = std::make_unique<EchoHost>(endpoint_->socket_path);
    endpoint_->attachments[kToken] = attachment();
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, so the kernel picks a free one at bind, and getsockname below reads it
    // back for the clients.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The queue of 64 is longer than the 33 connections the cap test opens, so there the endpoint
    // does the refusing and not the kernel.
    ASSERT_EQ(::listen(listener, 64), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
    // The loop never ends; it keeps the endpoint alive for the process.
    std::thread([endpoint = endpoint_, listener] { browser::browser_viewer_accept(endpoint, listener); }).detach();
  }

  // The values are distinct from those the tests send, so an echoed param shows where it came
  // from. The last member, null here, appears as worktree_path in the forwarded params.
  static BrowserViewerAttachment attachment() {
    return BrowserViewerAttachment{"browser-1", "viewer-1", std::chrono::steady_clock::now(), "session-1",
                                   "runtime-1", nullptr};
  }
  // Opens a new connection for each command, in line with the "Connection: close" header of the
  // replies.
  ViewerHttpReply command(const Json& body) { return viewer_http_exchange(port_, viewer_command_request(kToken, body)); }
  size_t attachment_count() {
    std::lock_guard<std::mutex> lock(endpoint_->attachments_lock);
    return endpoint_->attachments.size();
  }
  // Time since the token was last used, read under the lock because connections are served on
  // other threads. Call it only while the token is in the table: the subscript adds a missing
  // entry, as it does in SetUp.
  std::chrono::steady_clock::duration idle_time() {
    std::lock_guard<std::mutex> lock(endpoint_->attachments_lock);
    return std::chrono::steady_clock::now() - endpoint_->attachments[kToken].last_activity;
  }
  // Moves the last activity into the past instead of sleeping, so a limit of two minutes can be
  // tested at once.
  void set_idle(std::chrono::seconds idle) {
    std::lock_guard<std::mutex> lock(endpoint_->attachments_lock);
    endpoint_->attachments[kToken].last_activity = std::chrono::steady_clock::now() - idle;
  }

  // Members are destroyed in reverse order, so the host's thread has ended and its socket is
  // closed before the directory that holds the socket goes away.
  TempDir dir_{"qmv"};
  std::shared_ptr<BrowserViewerEndpoint> endpoint_ = std::make_shared<BrowserViewerEndpoint>();
  std::unique_ptr<EchoHost> host_;
  uint16_t port_ = 0;
};

// The params mix three kinds: ids that the attachment overrides, members that must not reach the
// host, and a selector that must pass unchanged. For example browser_id "another-page" arrives at
// the host as "browser-1".
TEST_F(ViewerHttp, AnswersACommandBoundToItsAttachment) {
  const ViewerHttpReply reply = command({{"method", "browser.get.url"},
                                         {"params",
                                          {{"browser_id", "another-page"},
                                           {"terminal_id", "t1"},
                                           {"cwd", "/"},
                                           {"agent", "a"},
                                           {"origin", "o"},
                                           {"chat_run_id", "c"},
                                           {"execution_id", "e"},
                                           {"viewer_id", "someone"},
                                           {"selector", "#x"}}}});
  ASSERT_TRUE(reply.answered);
  const std::string body = dump_json(reply.body);
  // The whole head is compared, so an added, missing or reordered header fails the test. The
  // length is counted from the bytes received.
  EXPECT_EQ(reply.head,
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.raw_body.size()) +
                "\r\nCache-Control: no-store\r\nConnection: close");
  EXPECT_EQ(reply.raw_body, body) << "compact JSON";
  EXPECT_EQ(reply.body["result"]["method"], "browser.get.url");
  // Comparing the whole object also proves that terminal_id, cwd, agent, origin, chat_run_id and
  // execution_id were removed. The session, generation and worktree members were not sent by the
  // client and come from the attachment.
  EXPECT_EQ(reply.body["result"]["params"], (Json{{"browser_id", "browser-1"},
                                                  {"viewer_id", "viewer-1"},
                                                  {"session_id", "session-1"},
                                                  {"runtime_generation", "runtime-1"},
                                                  {"worktree_path", nullptr},
                                                  {"selector", "#x"}}));
  // Absent or null params carry the attachment's members alone.
  const Json bound_only = {{"browser_id", "browser-1"},
                           {"viewer_id", "viewer-1"},
                           {"session_id", "session-1"},
                           {"runtime_generation", "runtime-1"},
                           {"worktree_path", nullptr}};
  EXPECT_EQ(command({{"method", "browser.get.title"}, {"params", nullptr}}).body["result"]["params"], bound_only);
  EXPECT_EQ(command({{"method", "browser.viewer.frame"}}).body["result"]["params"], bound_only);
  // A header name in lower case works as well.
  const ViewerHttpReply lower = viewer_http_exchange(
      port_, viewer_command_request("", R"({"method":"browser.get.url"})", "authorization: Bearer " + kToken + "\r\n"));
  EXPECT_EQ(lower.status, 200);

  // The host's failures: a lost browser, anything else.
  EXPECT_EQ(command({{"method", "browser.eval"}, {"params", {{"fail", "Browser process has stopped; its live page state was lost"}}}}).body,
            (Json{{"error", {{"code", "browser_not_running"}, {"message", "Browser process has stopped; its live page state was lost"}}}}));
  // The code is chosen from the host's message: this text differs from the one above but also
  // means that the browser is gone, so both give the same code.
  EXPECT_EQ(command({{"method", "browser.eval"}, {"params", {{"fail", "Browser page x is not running"}}}}).body["error"]["code"],
            "browser_not_running");
  // A failure reported by the host still has HTTP status 200 and carries a code. The endpoint's
  // own refusals in the next test have a 4xx status and a message alone.
  const ViewerHttpReply failed = command({{"method", "browser.eval"}, {"params", {{"fail", "TypeError: x"}}}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.body, (Json{{"error", {{"code", "browser_command_failed"}, {"message", "TypeError: x"}}}}));
}

// Each case breaks one thing and keeps the rest valid, so the refusal can be traced to the check
// it is meant for. The status separates the kinds: 404 for the request line's target, 400 for
// form, 401 for the token and 403 for the command.
TEST_F(ViewerHttp, RefusesEveryMalformedOrForbiddenRequest) {
  const std::string valid_body = R"({"method":"browser.get.url"})";
  const std::string auth = "Authorization: Bearer " + kToken + "\r\n";
  // Appends a correct Content-Length after the caller's headers. Cases about the length itself or
  // about Transfer-Encoding therefore write their request out by hand, and a caller that passes
  // its own length produces two.
  auto raw = [&](const std::string& line, const std::string& headers, const std::string& body = "") {
    return line + "\r\nHost: 127.0.0.1\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* message;
  };
  // The cases keep pointers into this string, so it must be declared before them and stay
  // unchanged while they are used.
  const std::string invalid = "Invalid viewer request";
  // In "two lengths" both headers say 28, the true size of the body, so even duplicates that agree
  // are refused. 1048577 is one byte over 1 MiB and is refused on the header alone, since no body
  // is sent. The unknown token has the right length and alphabet, so only the lookup can reject
  // it.
  const std::vector<Case> cases = {
      {"GET", raw("GET /command HTTP/1.1", auth), 404, "Unknown viewer endpoint"},
      {"query", raw("POST /command?x=1 HTTP/1.1", auth, valid_body), 404, "Unknown viewer endpoint"},
      {"root", raw("POST / HTTP/1.1", auth, valid_body), 404, "Unknown viewer endpoint"},
      {"HTTP/1.0", raw("POST /command HTTP/1.0", auth, valid_body), 400, invalid.c_str()},
      {"two words", "POST /command\r\n\r\n", 400, invalid.c_str()},
      {"four words", raw("POST /command HTTP/1.1 x", auth, valid_body), 400, invalid.c_str()},
      {"no colon", raw("POST /command HTTP/1.1", auth + "Broken header\r\n", valid_body), 400, invalid.c_str()},
      {"not UTF-8", raw("POST /command HTTP/1.1", auth + "X-Name: \xff\xfe\r\n", valid_body), 400, invalid.c_str()},
      {"origin", raw("POST /command HTTP/1.1", auth + "Origin: http://127.0.0.1:9\r\n", valid_body), 400,
       invalid.c_str()},
      {"transfer-encoding",
       "POST /command HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, invalid.c_str()},
      {"two authorizations", raw("POST /command HTTP/1.1", auth + auth, valid_body), 400, invalid.c_str()},
      {"two lengths", raw("POST /command HTTP/1.1", auth + "Content-Length: 28\r\n", valid_body), 400,
       invalid.c_str()},
      {"length not decimal", "POST /command HTTP/1.1\r\n" + auth + "Content-Length: 1e3\r\n\r\n", 400, invalid.c_str()},
      {"length signed", "POST /command HTTP/1.1\r\n" + auth + "Content-Length: +28\r\n\r\n", 400, invalid.c_str()},
      {"length over 1 MiB", "POST /command HTTP/1.1\r\n" + auth + "Content-Length: 1048577\r\n\r\n", 400,
       invalid.c_str()},
      {"no authorization", raw("POST /command HTTP/1.1", "", valid_body), 401, "Viewer authorization is required"},
      {"lower-case bearer", raw("POST /command HTTP/1.1", "Authorization: bearer " + kToken + "\r\n", valid_body), 401,
       "Viewer authorization is required"},
      {"basic", raw("POST /command HTTP/1.1", "Authorization: Basic eDp5\r\n", valid_body), 401,
       "Viewer authorization is required"},
      {"unknown token", raw("POST /command HTTP/1.1", "Authorization: Bearer " + std::string(64, 'b') + "\r\n", valid_body),
       401, "Viewer attachment expired; reconnect"},
      {"empty token", raw("POST /command HTTP/1.1", "Authorization: Bearer \r\n", valid_body), 401,
       "Viewer authorization is required"},
      {"body not JSON", raw("POST /command HTTP/1.1", auth, "{\"method\":"), 400, "Invalid viewer command"},
      {"no body", raw("POST /command HTTP/1.1", auth), 400, "Invalid viewer command"},
      {"click", raw("POST /command HTTP/1.1", auth, R"({"method":"browser.click"})"), 403,
       "Command unavailable to this viewer"},
      {"cookies", raw("POST /command HTTP/1.1", auth, R"({"method":"browser.cookies.set"})"), 403,
       "Command unavailable to this viewer"},
      {"endpoint", raw("POST /command HTTP/1.1", auth, R"({"method":"browser.viewer.endpoint"})"), 403,
       "Command unavailable to this viewer"},
      {"body not an object", raw("POST /command HTTP/1.1", auth, "[1]"), 403, "Command unavailable to this viewer"},
      {"method not text", raw("POST /command HTTP/1.1", auth, R"({"method":7})"), 403,
       "Command unavailable to this viewer"},
      {"params array", raw("POST /command HTTP/1.1", auth, R"({"method":"browser.get.url","params":[]})"), 400,
       "Command parameters must be an object"},
      {"params text", raw("POST /command HTTP/1.1", auth, R"({"method":"browser.get.url","params":"x"})"), 400,
       "Command parameters must be an object"},
  };
  for (const Case& c : cases) {
    const ViewerHttpReply reply = viewer_http_exchange(port_, c.request);
    // Without a reply there is nothing to compare, so the test stops here and names the case.
    ASSERT_TRUE(reply.answered) << c.name;
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Equality with the whole body shows that a refusal holds a message and no other member.
    EXPECT_EQ(reply.body, (Json{{"error", {{"message", c.message}}}})) << c.name;
  }
  // None of them changed the attachment's table.
  EXPECT_EQ(attachment_count(), 1u);
}

// Tests each size on its boundary, then the two ways a request can stay incomplete: a client that
// closes early and one that stalls.
TEST_F(ViewerHttp, HeaderAndBodyLimits) {
  // A complete header of exactly 16384 bytes is read; 16384 bytes without
  // the blank line are refused.
  const std::string start = "POST /command HTTP/1.1\r\nAuthorization: Bearer " + kToken + "\r\nContent-Length: 28\r\nX-Pad: ";
  // These are 28 bytes, the Content-Length written into the header above.
  const std::string body = R"({"method":"browser.get.url"})";
  // The 4 bytes set aside are the closing blank line. The text before the padding is 139 bytes, so
  // the padding is 16384 - 139 - 4 = 16241.
  const std::string full = start + std::string(browser::kMaxViewerHeaderBytes - start.size() - 4, 'p') + "\r\n\r\n";
  ASSERT_EQ(full.size(), browser::kMaxViewerHeaderBytes);
  EXPECT_EQ(viewer_http_exchange(port_, full + body).status, 200);
  // Here the padding alone fills the header to 16384 bytes, so the blank line sent after it comes
  // too late to count.
  const std::string unfinished = start + std::string(browser::kMaxViewerHeaderBytes - start.size(), 'p');
  const ViewerHttpReply too_large = viewer_http_exchange(port_, unfinished + "\r\n\r\n" + body);
  EXPECT_EQ(too_large.status, 400);
  EXPECT_EQ(too_large.body["error"]["message"], "Invalid viewer request");

  // A body of exactly 1 MiB is read.
  std::string big = R"({"method":"browser.get.url","params":{"pad":")";
  // The 3 bytes are the closing quote and two braces. The opening text is 45 bytes, so the padding
  // is 1048576 - 45 - 3 = 1048528.
  const size_t pad = browser::kMaxViewerBodyBytes - big.size() - 3;
  big += std::string(pad, 'x') + "\"}}";
  ASSERT_EQ(big.size(), browser::kMaxViewerBodyBytes);
  const ViewerHttpReply large = viewer_http_exchange(port_, viewer_command_request(kToken, big));
  EXPECT_EQ(large.status, 200);
  // The padding comes back at full length, so the body also passed whole through the frames to the
  // host and back.
  EXPECT_EQ(large.body["result"]["params"]["pad"].get<std::string>().size(), pad);

  // A body that ends early gets no answer.
  EXPECT_FALSE(viewer_http_exchange(port_, viewer_command_request(kToken, big).substr(0, 4000)).answered);

  // A header that does not finish within 10 s is refused.
  ScopedFd slow(connect_loopback(port_));
  ASSERT_TRUE(slow.ok());
  const std::string part = "POST /command HTTP/1.1\r\nAuthorization: Bearer ";
  // Sends a header that stops inside its Authorization line and keeps the connection open, so the
  // endpoint sees neither a blank line nor an end of input.
  ASSERT_EQ(::send(slow.get(), part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  // The client waits 30 s, longer than the endpoint's limit of 10 s, so the endpoint's refusal
  // ends the wait. This makes the test take about 10 s.
  const ViewerHttpReply late = read_viewer_http_reply(slow.get(), 30s);
  EXPECT_EQ(late.status, 400);
  EXPECT_EQ(late.body["error"]["message"], "Invalid viewer request");
}

// The steps build on each other: the token is expired, set back to fresh, used again after the cap
// was reached, and detached last because nothing revives it afterwards.
TEST_F(ViewerHttp, TokenIdleLimitDetachAndConnectionCap) {
  // 119 s idle still works and refreshes the token; 120 s does not.
  set_idle(119s);
  // One second is left before the limit, enough for a local request to arrive.
  EXPECT_EQ(command({{"method", "browser.get.url"}}).status, 200);
  // The age was 119 s before the command, so a value under 60 s can only come from the command
  // having renewed it.
  EXPECT_LT(idle_time(), 60s);
  set_idle(120s);
  EXPECT_EQ(command({{"method", "browser.get.url"}}).body["error"]["message"], "Viewer attachment expired; reconnect");
  // Makes the token's age zero again, so that the cap and not the age decides the next answers.
  set_idle(0s);

  // 32 connections are served at once; the 33rd is closed without a word.
  std::vector<ScopedFd> held;
  // These connections send nothing, so each keeps its place while the endpoint waits for a header.
  // That lasts only until the header limit of 10 s, so the check below has to come soon.
  for (int i = 0; i < browser::kMaxViewerConnections; ++i) held.emplace_back(connect_loopback(port_));
  // A connect succeeds as soon as the kernel queues it, before the endpoint has accepted it, so
  // the counter is awaited before the next connection is tried.
  ASSERT_TRUE(eventually([&] { return endpoint_->active_viewer_connections.load() == browser::kMaxViewerConnections; }));
  EXPECT_FALSE(viewer_http_exchange(port_, viewer_command_request(kToken, Json{{"method", "browser.get.url"}})).answered);
  held.clear();
  // Closing the clients frees their places only when the endpoint notices, so the count has to
  // reach zero before a new command is sure of a place.
  ASSERT_TRUE(eventually([&] { return endpoint_->active_viewer_connections.load() == 0; }));
  EXPECT_EQ(command({{"method", "browser.get.url"}}).status, 200);

  // Detach ends the token whatever the host answered.
  EXPECT_EQ(command({{"method", "browser.viewer.detach"}, {"params", {{"fail", "Browser viewer expired; reconnect"}}}})
                .body["error"]["code"],
            "browser_command_failed");
  // The same token that worked before the detach is now refused, although the host reported the
  // detach as failed.
  EXPECT_EQ(command({{"method", "browser.get.url"}}).body["error"]["message"], "Viewer attachment expired; reconnect");
}

TEST(ViewerToken, SixtyFourLowerCaseHexDigitsEachTimeNew) {
  // A token that could not be made becomes an empty string here, which the length check reports.
  // 64 hex digits stand for 32 bytes.
  const std::string first = browser::new_viewer_token().value_or("");
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(first, browser::new_viewer_token().value_or(""));
}

}  // namespace
}  // namespace qm::test
