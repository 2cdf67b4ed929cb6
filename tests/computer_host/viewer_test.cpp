// The live viewer's endpoint over raw sockets: the request reader's limits,
// the Host, Origin and route rules, the exact answers, grants on the
// injected clock, the viewer verbs with the control upkeep, artifact
// downloads, and the housekeeping captures of watched computers.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/log.h"
#include "base/scoped_fd.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/capture.h"
#include "computer_host/command.h"
#include "computer_host/host_service.h"
#include "computer_host/viewer/grants.h"
#include "computer_host/viewer/viewer_server.h"
#include "support/fake_daemon.h"
#include "support/rfb_support.h"

namespace qm::computer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeRfbServer;
using test::TempDir;

// Ends with the blank line, so a body can be appended directly. Whole answers are compared as
// text, which makes the order of these headers part of what is checked.
const std::string kSecurityHeaders =
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; media-src blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'\r\n"
    "Connection: close\r\n\r\n";

// Builds the complete answer, with the length taken from the body in bytes. An added, missing or
// reordered header in the server's answer fails the comparison.
std::string exact_answer(const std::string& status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + kSecurityHeaders + body;
}

// The one text for a request without a token and for one whose token is not accepted.
const std::string kExpired = "Viewer expired. Reopen with dev computer view --id <id>.";

// Returns a connected socket that the caller must close, or -1 when the connection failed, in
// which case the socket is already closed.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A server that neither answers nor closes makes the read give up after 30 s instead of hanging
  // the test program.
  struct timeval tv {30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Runs the real accept loop on a loopback port against a state with one computer, "a". Requests
// are served on other threads, so tests take c_->lock when they change the computer's fields, and
// must release it before they send a request that needs the computer.
class ViewerTest : public ::testing::Test {
 protected:
  TempDir dir_{"qcv"};
  std::shared_ptr<ComputerHostState> state_ = std::make_shared<ComputerHostState>();
  // Atomic because the serving threads read it through state_->now while the test moves it.
  std::atomic<Instant> clock_{Clock::now()};
  std::string root_;
  uint16_t port_ = 0;
  std::unique_ptr<FakeRfbServer> server_;
  ComputerHandle c_;

  void SetUp() override {
    fs::create_directories(dir_.file("wt/.git"));
    // The folder has to exist before canonical is called. The same resolved path is used for the
    // computer's worktree and for issuing grants, so the two compare equal as strings.
    root_ = fs::canonical(dir_.file("wt")).string();
    state_->home = dir_.file("home");
    // Time in the state stands still until a test calls advance, so expiry limits can be hit to
    // the second without waiting.
    state_->now = [this] { return clock_.load(); };
    auto bound = bind_loopback_listener();
    ASSERT_EQ(bound.index(), 0u);
    const int listener = std::get<int>(bound);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    // The listener's port was not chosen here, so it is read back from the socket before the tests
    // can connect.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    state_->viewer_port = port_;
    // The loop serves for the rest of the test program; it holds its own
    // reference to the state.
    std::thread(computer_viewer_accept, state_, listener).detach();

    // Starts without a live backend, which the commands report as state "stopped", until go_live
    // gives it one.
    c_ = std::make_shared<Computer>();
    c_->computer_id = "a";
    c_->owner = "agent:t1";
    c_->backend = "desktop";
    c_->worktree_path = root_;
    c_->state_dir = dir_.file("a");
    fs::create_directories(c_->state_dir + "/artifacts");
    state_->computers["a"] = c_;
  }

  // The load and the store are separate steps, which is enough while only the test's own thread
  // moves the clock.
  void advance(std::chrono::seconds by) { clock_.store(clock_.load() + by); }

  // Makes computer "a" live on the fake VNC server (64 × 48).
  void go_live(bool first_frame = true) {
    // Scripted for a single connection, which is the one made on the next line.
    server_ = std::make_unique<FakeRfbServer>(Json::array({Json::object()}));
    auto conn = connect_vnc(server_->port(), "");
    ASSERT_EQ(conn.index(), 0u);
    // Taken only after the connection is up. It covers both the change of backend and the first
    // capture, which works on the computer's own fields.
    std::lock_guard<std::mutex> lock(c_->lock);
    c_->live = std::make_unique<RfbBackend>(std::get<0>(std::move(conn)), std::vector<pid_t>{}, std::nullopt,
                                            std::nullopt);
    c_->last_activity = clock_.load();
    // Without a first frame the computer is live but has no picture yet, the state the frame test
    // needs.
    if (first_frame) ASSERT_EQ(take_computer_screenshot(*c_), std::nullopt);
  }

  // Returns "" when no grant is issued, so callers can test for an empty string. It takes
  // c_->lock, which is not recursive, so it must not be called while that lock is held.
  std::string grant() {
    std::lock_guard<std::mutex> lock(c_->lock);
    auto g = issue_computer_viewer_token(*state_, "a", root_);
    EXPECT_EQ(g.index(), 0u);
    return g.index() == 0 ? std::get<Json>(g)["token"].get<std::string>() : "";
  }

  // Sends the bytes as they are, so a request may be malformed or cut short, and returns all that
  // comes back until the server closes. Closing the sending side afterwards lets the server see
  // the end of a request that stops early.
  std::string exchange(const std::string& bytes) {
    ScopedFd fd(connect_to(port_));
    EXPECT_TRUE(fd.ok());
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
      // would end the test program.
      ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      // The server may close before it has taken an oversized request. That is a valid outcome, so
      // the loop stops and the answer, if any, is still read.
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::shutdown(fd.get(), SHUT_WR);
    return test::read_until_eof(fd.get());  // "" for a silent close
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Any text in extra must be whole header lines, each with its line ending, because
  // Content-Length follows directly after it.
  std::string post(const std::string& token, const std::string& body, const std::string& extra = "") {
    return exchange("POST /command HTTP/1.1\r\nHost: " + host() + "\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: application/json\r\n" + extra + "Content-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
  }

  // {"result": ...} or {"error": ...} of a command, {"status": line} otherwise.
  Json command(const std::string& token, const Json& body) {
    const std::string answer = post(token, dump_json(body));
    const size_t split = answer.find("\r\n\r\n");
    // Covers the silent close too, where the answer is "" and the result is {"status": ""}.
    if (split == std::string::npos) return Json{{"status", answer}};
    const std::string status = answer.substr(0, answer.find("\r\n"));
    // Refusals such as the 401 are plain text; for these the status line is what the tests
    // compare.
    if (answer.find("Content-Type: application/json\r\n") == std::string::npos) return Json{{"status", status}};
    auto parsed = parse_json_strict(answer.substr(split + 4));
    if (!parsed) return Json{{"status", status}};
    // Status line and body must agree: 400 goes with "error", and 200 with everything else that is
    // JSON.
    EXPECT_EQ(status, parsed->contains("error") ? "HTTP/1.1 400 Bad Request" : "HTTP/1.1 200 OK");
    return *parsed;
  }
};

TEST_F(ViewerTest, HostOriginAndRoutes) {
  const std::string page = exact_answer("200 OK", "text/html; charset=utf-8", std::string(computer_viewer_page()));
  const std::string bad = exact_answer("400 Bad Request", "text/plain", "Invalid viewer request");
  const std::string cross = exact_answer("403 Forbidden", "text/plain", "Cross-origin request denied");
  const std::string missing = exact_answer("404 Not Found", "text/plain", "Not found");
  struct Case {
    std::string request_line;
    std::string headers;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n", page},
      // Any port passes, not only the listener's.
      {"GET / HTTP/1.1", "Host: localhost:1\r\n", page},
      {"GET / HTTP/1.1", "hOsT:   localhost:65535  \r\n", page},
      {"GET / HTTP/1.1", "Host: localhost\r\n", bad},
      {"GET / HTTP/1.1", "Host: [::1]:8080\r\n", bad},
      {"GET / HTTP/1.1", "Host: example.com:80\r\n", bad},
      {"GET / HTTP/1.1", "Host: localhost:0\r\n", bad},
      {"GET / HTTP/1.1", "Host: localhost:65536\r\n", bad},
      {"GET / HTTP/1.1", "Host: localhost:+80\r\n", bad},
      {"GET / HTTP/1.1", "", bad},
      {"GET / HTTP/1.1", "Host: localhost:1\r\nTransfer-Encoding: chunked\r\n", bad},
      {"GET / HTTP/1.1", "Host: localhost:1\r\nOrigin: http://localhost:1\r\n", page},
      {"GET / HTTP/1.1", "Host: localhost:1\r\nOrigin: https://localhost:1\r\n", cross},
      {"GET / HTTP/1.1", "Host: localhost:1\r\nOrigin: null\r\n", cross},
      {"GET / HTTP/1.1", "Host: localhost:1\r\nOrigin: http://127.0.0.1:1\r\n", cross},
      {"GET /?x HTTP/1.1", "Host: localhost:1\r\n", missing},
      {"GET /command HTTP/1.1", "Host: localhost:1\r\n", missing},
      {"POST / HTTP/1.1", "Host: localhost:1\r\nContent-Length: 0\r\n", missing},
      {"POST /elsewhere HTTP/1.1", "Host: localhost:1\r\nContent-Length: 0\r\n", missing},
      {"HEAD / HTTP/1.1", "Host: localhost:1\r\n", missing},
      // Without a token the command route answers 401 before any body is read.
      {"POST /command HTTP/1.1", "Host: localhost:1\r\n", exact_answer("401 Unauthorized", "text/plain", kExpired)},
      {"POST /command HTTP/1.1", "Host: localhost:1\r\nAuthorization: bearer x\r\n",
       exact_answer("401 Unauthorized", "text/plain", kExpired)},
  };
  for (const auto& c : cases) {
    // Each entry of headers brings its own line endings, so the last "\r\n" here is the blank line
    // that ends the request.
    EXPECT_EQ(exchange(c.request_line + "\r\n" + c.headers + "\r\n"), c.answer) << c.request_line << " " << c.headers;
  }
}

TEST_F(ViewerTest, MalformedOrOversizedRequestsCloseSilently) {
  const std::string token = grant();
  const std::string ok_head = "Host: localhost:1\r\n";
  // The fixed part, line ending included, is 16 bytes, so a total of 4096 takes 4080 x's. The path
  // does not exist and the accepted line gets a 404, which still counts as answered.
  auto padded_line = [](size_t total) {  // "GET /xxx HTTP/1.1\r\n" of `total` bytes
    return "GET /" + std::string(total - std::string("GET / HTTP/1.1\r\n").size(), 'x') + " HTTP/1.1\r\n";
  };
  // Header lines of `total` bytes in all, the blank line included.
  auto headers_of = [&](size_t total) {
    // For 16384 the filler is 16384 - 19 for the Host line - 11 for the empty padding line and the
    // blank line = 16354. The request line is not part of this total.
    const size_t filler = total - ok_head.size() - std::string("X-Pad: \r\n\r\n").size();
    return ok_head + "X-Pad: " + std::string(filler, 'p') + "\r\n\r\n";
  };
  // The JSON text is 19 bytes and is filled up with spaces, which keep it valid. The size must be
  // at least 19, or the unsigned subtraction wraps.
  auto body_of = [](size_t size) { return "{\"argv\":[\"status\"]}" + std::string(size - 19, ' '); };
  // The announced length is separate from the body so that the two can disagree. The token is
  // valid, so a refusal comes from the length or the body and not from the grant.
  auto command_with = [&](const std::string& length, const std::string& body) {
    return "POST /command HTTP/1.1\r\nHost: localhost:1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + length + "\r\n\r\n" + body;
  };
  struct Case {
    std::string name;
    std::string request;
    // True when any answer comes back, whatever its status; false when the server closes without
    // sending a byte.
    bool answered;
  };
  // Header names are compared without regard to case, so "HOST" repeats "Host" and is refused even
  // though the value is the same. With a valid token a missing Content-Length closes silently,
  // while the same request without a token gets the 401 in the test above.
  const std::vector<Case> cases = {
      {"request line 4096", padded_line(4096) + ok_head + "\r\n", true},
      {"request line 4097", padded_line(4097) + ok_head + "\r\n", false},
      {"headers 16384", "GET / HTTP/1.1\r\n" + headers_of(16384), true},
      {"headers 16385", "GET / HTTP/1.1\r\n" + headers_of(16385), false},
      {"bare line feed", "GET / HTTP/1.1\n" + ok_head + "\n", false},
      {"line without colon", "GET / HTTP/1.1\r\n" + ok_head + "junk\r\n\r\n", false},
      {"duplicate header", "GET / HTTP/1.1\r\n" + ok_head + "HOST: localhost:1\r\n\r\n", false},
      {"end of stream in headers", "GET / HTTP/1.1\r\n" + ok_head, false},
      {"nothing at all", "", false},
      {"content-length 1048576", command_with("1048576", body_of(1048576)), true},
      {"content-length 1048577", command_with("1048577", body_of(1048577)), false},
      {"content-length missing", "POST /command HTTP/1.1\r\nHost: localhost:1\r\nAuthorization: Bearer " + token +
                                     "\r\n\r\n{}", false},
      {"content-length not a number", command_with("-1", "{}"), false},
      {"body shorter than announced", command_with("40", "{}"), false},
      {"body not JSON", command_with("5", "{nope"), false},
  };
  for (const auto& c : cases) {
    const std::string answer = exchange(c.request);
    // Prints only the start of the answer, since an accepted request may return the whole page.
    EXPECT_EQ(!answer.empty(), c.answered) << c.name << ": " << answer.substr(0, 80);
  }
}

TEST_F(ViewerTest, ConnectionsBeyondThirtyTwoAreClosedAtOnce) {
  const std::string request = "GET / HTTP/1.1\r\nHost: localhost:1\r\n\r\n";
  // Holds the sockets open; each stays connected until the vector is cleared.
  std::vector<ScopedFd> idle;
  for (int i = 0; i < 32; ++i) {
    idle.emplace_back(connect_to(port_));
    ASSERT_TRUE(idle.back().ok());
    // An unfinished request line keeps the server waiting for more, so each of the 32 connections
    // stays occupied.
    ASSERT_EQ(::send(idle.back().get(), "GET", 3, MSG_NOSIGNAL), 3);
  }
  EXPECT_EQ(exchange(request), "");
  idle.clear();  // their threads end at the end of stream
  // The places become free only when the server's threads notice the end of their streams, so the
  // request is repeated until one is answered.
  EXPECT_TRUE(test::eventually([&] { return !exchange(request).empty(); }, 20s));
}

TEST_F(ViewerTest, GrantsLiveWhileUsed) {
  // A cheap command used only to see whether the grant is accepted.
  const Json status = Json{{"argv", {"status"}}};
  const std::string token = grant();
  ASSERT_EQ(token.size(), 64u);
  // Used every 100 s, the grant never expires.
  for (int i = 0; i < 4; ++i) {
    // Four steps make 400 s, well past the 120 s limit, but no single gap reaches it and each use
    // starts the count anew.
    advance(100s);
    EXPECT_TRUE(command(token, status).contains("result")) << i;
  }
  // 119 s unused is the last whole second that passes. This use renews the grant as well, so the
  // 120 s below count from here.
  advance(119s);
  EXPECT_TRUE(command(token, status).contains("result"));
  // 120 whole seconds unused: refused even before housekeeping prunes it.
  advance(120s);
  EXPECT_EQ(command(token, status), Json({{"status", "HTTP/1.1 401 Unauthorized"}}));
  // The refusal alone does not remove the grant; the housekeeping pass does.
  EXPECT_EQ(state_->viewer_grants.size(), 1u);
  run_housekeeping_pass(*state_);
  EXPECT_TRUE(state_->viewer_grants.empty());

  // At most 64 young grants; the 65th waits until one has aged out.
  for (int i = 0; i < 64; ++i) ASSERT_FALSE(grant().empty());
  {
    // Issued directly rather than through grant(), which would fail the test on a refusal. The
    // lock is taken here for the same reason as there.
    std::lock_guard<std::mutex> lock(c_->lock);
    auto refused = issue_computer_viewer_token(*state_, "a", root_);
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<1>(refused), "Viewer limit reached");
  }
  advance(120s);
  EXPECT_FALSE(grant().empty());
  // Only the new grant is left, so issuing it removed the 64 aged ones without a housekeeping
  // pass.
  EXPECT_EQ(state_->viewer_grants.size(), 1u);
}

TEST_F(ViewerTest, ViewerVerbsAndControl) {
  go_live();
  const std::string token = grant();
  const std::string not_for_viewer = "Command is not available to a viewer";
  struct Refusal {
    Json argv;
    std::string error;
  };
  // The verb is checked before its arguments: "snapshot" with a path gets the general refusal,
  // while "screenshot", which a viewer may use, gets one about the path. An empty argv and a verb
  // that is not a string are refused like an unknown verb.
  for (const auto& r : std::vector<Refusal>{
           {Json::array({"list"}), not_for_viewer},
           {Json::array(), not_for_viewer},
           {Json::array({"view"}), not_for_viewer},
           {Json::array({"open"}), not_for_viewer},
           {Json::array({"wait-control"}), not_for_viewer},
           {Json::array({"click", "1", "1"}), not_for_viewer},
           {Json::array({7}), not_for_viewer},
           // A viewer never writes into the worktree.
           {Json::array({"screenshot", "shot.png"}), "A viewer cannot export a screenshot to a path"},
           {Json::array({"snapshot", "shot.png"}), not_for_viewer},
           {Json::array({"artifact-read"}), "Artifact ID is required"},
           {Json::array({"artifact-read", 5}), "Artifact ID is required"},
           {Json::array({"artifact-read", "nope"}), "Unknown artifact"},
       }) {
    EXPECT_EQ(command(token, Json{{"argv", r.argv}}), Json({{"error", r.error}})) << r.argv.dump();
  }
  // Neither of the two requests that named a path left a file in the worktree.
  EXPECT_FALSE(fs::exists(root_ + "/shot.png"));
  // argv has to be an array inside an object. A plain string, and below it a bare array as the
  // whole body, get the general refusal.
  EXPECT_EQ(command(token, Json{{"argv", "status"}}), Json({{"error", not_for_viewer}}));
  EXPECT_EQ(command(token, Json::array({"status"})), Json({{"error", not_for_viewer}}));

  // Every success carries "controlling".
  Json frame = command(token, Json{{"argv", {"frame"}}});
  ASSERT_TRUE(frame.contains("result")) << frame.dump();
  EXPECT_EQ(frame["result"]["controlling"], false);
  // The picture travels as base64 and must decode to exactly the bytes the computer holds.
  EXPECT_EQ(decode_base64(frame["result"]["image"].get<std::string>()).value_or(""), c_->frame_png);
  Json took = command(token, Json{{"argv", {"take"}}});
  ASSERT_TRUE(took.contains("result")) << took.dump();
  EXPECT_EQ(took["result"]["controlling"], true);
  EXPECT_EQ(took["result"]["controller"], "human");

  // Polling keeps the person in control past the 120 s claim; agents wait.
  const Json agent_click = Json{{"argv", {"click", "1", "1", "--id", "a", "--generation", "0"}},
                                {"worktree_path", root_},
                                {"terminal_id", "t1"}};
  // Three polls 100 s apart cover 300 s. Control survives because each poll renews the 120 s claim
  // before it runs out.
  for (int i = 0; i < 3; ++i) {
    advance(100s);
    Json polled = command(token, Json{{"argv", {"frame"}}});
    ASSERT_TRUE(polled.contains("result")) << polled.dump();
    EXPECT_EQ(polled["result"]["controlling"], true) << i;
    Json blocked = agent_click;
    // Index 6 is the value after "--generation". It is set to the current generation each round,
    // so the refusal can come only from the person's control and not from a stale number.
    blocked["argv"][6] = std::to_string(c_->generation);
    // Runs as an agent, directly on the state and not through the viewer's endpoint.
    auto refused = run_computer_command(*state_, blocked);
    ASSERT_EQ(refused.index(), 1u);
    EXPECT_EQ(std::get<1>(refused),
              "user_in_control: wait for the user to return control, then observe again. Use wait-control.");
  }
  // A person's own action goes through; a failure keeps the control upkeep.
  const std::string generation = std::to_string(c_->generation);
  Json acted = command(token, Json{{"argv", {"act", R"([{"type":"click","x":3,"y":4}])", "--generation", generation}}});
  ASSERT_TRUE(acted.contains("result")) << acted.dump();
  EXPECT_EQ(acted["result"]["controlling"], true);
  EXPECT_EQ(c_->action_log.back()["actor"], "human");
  advance(100s);
  // Generation 0 is out of date here, so the action fails, but it still counts as a sign that the
  // person is present.
  Json stale = command(token, Json{{"argv", {"act", R"([{"type":"click","x":3,"y":4}])", "--generation", "0"}}});
  EXPECT_TRUE(stale.contains("error"));
  advance(100s);
  // 200 s have passed since the last successful action, more than the 120 s claim. Control remains
  // only because the failed action halfway renewed it.
  EXPECT_EQ(command(token, Json{{"argv", {"status"}}})["result"]["controlling"], true);
  Json released = command(token, Json{{"argv", {"release"}}});
  EXPECT_EQ(released["result"]["controlling"], false);

  // A computer that is gone: no "controlling", and artifact-read says so.
  {
    // The grant itself stays valid, so the next requests get past the token check and fail at the
    // missing computer, each with its own text.
    std::lock_guard<std::mutex> lock(state_->computers_lock);
    state_->computers.erase("a");
  }
  EXPECT_EQ(command(token, Json{{"argv", {"artifact-read", "x"}}}), Json({{"error", "Computer no longer exists"}}));
  Json gone = command(token, Json{{"argv", {"status"}}});
  EXPECT_EQ(gone, Json({{"error", "Select a computer with --id; use dev computer list"}}));
}

TEST_F(ViewerTest, FrameWithoutAPicture) {
  const std::string token = grant();
  // A stopped computer that never had a frame answers an empty image.
  Json stopped = command(token, Json{{"argv", {"frame"}}});
  ASSERT_TRUE(stopped.contains("result")) << stopped.dump();
  EXPECT_EQ(stopped["result"]["image"], "");
  EXPECT_EQ(stopped["result"]["state"], "stopped");
  // A live one without a frame captures its first.
  go_live(false);
  Json live = command(token, Json{{"argv", {"frame"}}});
  ASSERT_TRUE(live.contains("result")) << live.dump();
  // Bad base64 turns into "" here, which cannot be decoded as a PNG and fails the next check.
  auto png = test::decode_png(decode_base64(live["result"]["image"].get<std::string>()).value_or(""));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->width, 64u);
  // The first capture of a computer gets number 1, so exactly one picture was taken for this
  // request.
  EXPECT_EQ(live["result"]["frame_number"], 1);
}

// A frame large enough to leave in pieces: the answer is still exactly the
// compact text of the reply, and a changed frame of the same size and number
// is sent anew, not an earlier encoding.
TEST_F(ViewerTest, LargeFrameAnswerIsExactAndFollowsTheFrame) {
  const std::string token = grant();
  // 1 MiB of random bytes becomes 1398104 characters of base64. It is not a real PNG, which does
  // not matter because the frame command passes the stored bytes on without decoding them.
  std::string png(1 << 20, '\0');
  secure_random_bytes(png.data(), png.size());
  {
    std::lock_guard<std::mutex> lock(c_->lock);
    c_->frame_png = png;
    c_->frame_number = 7;
  }
  // The second round sends the picture as changed at the end of the first, with the size and frame
  // number 7 left alone. An answer reused by number or size would still show the old bytes.
  for (int round = 0; round < 2; ++round) {
    const std::string answer = post(token, R"({"argv":["frame"]})");
    const size_t split = answer.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos) << round;
    const std::string body = answer.substr(split + 4);
    // The length header must match the full body even when the answer is sent in several pieces.
    EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << round;
    auto parsed = parse_json_strict(body);
    ASSERT_TRUE(parsed) << round;
    // Writing the parsed reply out again must give the same text, so the body has no extra spaces
    // and no different key order.
    EXPECT_EQ(dump_json(*parsed), body) << round;
    EXPECT_EQ((*parsed)["result"]["controlling"], false);
    EXPECT_EQ(decode_base64((*parsed)["result"]["image"].get<std::string>()).value_or(""), png) << round;
    // XOR with a nonzero value is certain to change the byte, so the new picture differs from the
    // one just sent.
    png[png.size() / 2] = static_cast<char>(png[png.size() / 2] ^ 0x5a);
    // Held only to the end of this round, so it is free again before the next request needs the
    // computer.
    std::lock_guard<std::mutex> lock(c_->lock);
    c_->frame_png = png;
  }
  // Called directly, the command's result carries the image itself.
  auto direct = run_viewer_command(*state_, token, Json{{"argv", {"frame"}}});
  ASSERT_EQ(direct.index(), 0u);
  EXPECT_EQ(decode_base64(std::get<Json>(direct)["image"].get<std::string>()).value_or(""), png);
}

TEST_F(ViewerTest, ArtifactRead) {
  const std::string token = grant();
  // Adds the entry straight to the computer's list, so paths can be registered that lie outside
  // the artifacts folder.
  auto add = [&](const std::string& id, const std::string& path) {
    std::lock_guard<std::mutex> lock(c_->lock);
    c_->artifacts.push_back(Json{{"artifact_id", id}, {"kind", "screenshot"}, {"path", path}});
  };
  const std::string folder = c_->state_dir + "/artifacts/";
  auto write = [](const std::string& path, size_t size) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'z');
  };
  // The largest size that may be sent, and below it one byte more.
  write(folder + "max.png", kMaxViewerArtifactBytes);
  write(folder + "over.png", kMaxViewerArtifactBytes + 1);
  write(folder + "small.png", 5);
  write(dir_.file("outside.png"), 5);
  // The link lies inside the artifacts folder but its target does not.
  fs::create_symlink(dir_.file("outside.png"), folder + "link.png");
  add("max", folder + "max.png");
  add("over", folder + "over.png");
  add("small", folder + "small.png");
  add("link", folder + "link.png");
  add("outside", dir_.file("outside.png"));
  // Starts with the folder's own path, but the two steps up lead to outside.png, a file that
  // exists. The refusal is therefore about the place and not about a missing file.
  add("up", folder + "../../outside.png");
  {
    std::lock_guard<std::mutex> lock(c_->lock);
    c_->artifacts.push_back(Json{{"artifact_id", "nopath"}});
  }

  // Through HTTP once; the large cases through the same command path.
  Json small = command(token, Json{{"argv", {"artifact-read", "small"}}});
  ASSERT_TRUE(small.contains("result")) << small.dump();
  EXPECT_EQ(small["result"]["data"], encode_base64("zzzzz"));
  EXPECT_EQ(small["result"]["artifact"]["path"], folder + "small.png");
  EXPECT_TRUE(small["result"].contains("controlling"));

  // Skips the HTTP layer, so results come back as a variant: index 0 is the reply and index 1 the
  // error text.
  auto read = [&](const std::string& id) { return run_viewer_command(*state_, token, Json{{"argv", {"artifact-read", id}}}); };
  auto max = read("max");
  ASSERT_EQ(max.index(), 0u) << std::get<1>(max);
  // Base64 turns every 3 bytes into 4 characters. The equality holds without padding only if the
  // limit is a multiple of 3.
  EXPECT_EQ(std::get<Json>(max)["data"].get<std::string>().size(), kMaxViewerArtifactBytes / 3 * 4);
  struct Refusal {
    std::string id;
    std::string error;
  };
  // The link passes the folder check and is stopped when it is opened, hence the system's text for
  // ELOOP. The two paths outside are refused by the folder check.
  for (const auto& r : std::vector<Refusal>{
           {"over", "Artifact exceeds viewer transfer limit; use its execution-host path"},
           {"link", os_error_text(ELOOP)},
           {"outside", "Artifact is outside the computer's artifacts folder"},
           {"up", "Artifact is outside the computer's artifacts folder"},
           {"nopath", "Artifact path missing"},
       }) {
    auto got = read(r.id);
    ASSERT_EQ(got.index(), 1u) << r.id;
    EXPECT_EQ(std::get<1>(got), r.error) << r.id;
  }
  // The entry stays in the list while its file is gone, so the error is the system's text for a
  // missing file and not "Unknown artifact".
  fs::remove(folder + "small.png");
  auto removed = read("small");
  ASSERT_EQ(removed.index(), 1u);
  EXPECT_EQ(std::get<1>(removed), os_error_text(ENOENT));
}

TEST_F(ViewerTest, HousekeepingCapturesWatchedComputers) {
  go_live();
  const std::string token = grant();
  // A grant that never fetched a frame does not make a watcher.
  const uint64_t before = c_->frame_number;
  // Holding a grant is not enough. The frame number must not move until a frame has been fetched
  // with it.
  run_housekeeping_pass(*state_);
  EXPECT_EQ(c_->frame_number, before);

  ASSERT_TRUE(command(token, Json{{"argv", {"frame"}}}).contains("result"));
  // Read after the poll, so that only captures made by the passes below are counted.
  uint64_t frames = c_->frame_number;
  // The passes run 1, 2, 3 and 4 s after the poll, and each must take exactly one picture.
  for (int pass = 0; pass < 4; ++pass) {
    advance(1s);
    run_housekeeping_pass(*state_);
    EXPECT_EQ(c_->frame_number, ++frames) << pass;
  }
  // Watched until 5 whole seconds after the last poll.
  advance(1s);
  // Exactly 5 s after the poll the computer no longer counts as watched.
  run_housekeeping_pass(*state_);
  EXPECT_EQ(c_->frame_number, frames);
  advance(10s);
  run_housekeeping_pass(*state_);
  EXPECT_EQ(c_->frame_number, frames);

  // Busy computers are skipped, never waited for.
  ASSERT_TRUE(command(token, Json{{"argv", {"frame"}}}).contains("result"));
  {
    std::lock_guard<std::mutex> lock(c_->lock);
    // The pass runs on another thread because the thread that owns a std::mutex may not try to
    // lock it again. If the pass waited for the computer, join would never return.
    std::thread([&] { run_housekeeping_pass(*state_); }).join();
  }
  EXPECT_EQ(c_->frame_number, frames);
  // The same pass with the lock free takes the picture, so the skip above was due to the lock and
  // not to an expired watch.
  run_housekeeping_pass(*state_);
  EXPECT_EQ(c_->frame_number, frames + 1);

  // A computer in setup is captured at most once per 3 s.
  {
    std::lock_guard<std::mutex> guard(state_->viewer_grants_lock);
    // With no grants left nobody is watching, so the captures that follow come from the setup rule
    // alone.
    state_->viewer_grants.clear();
  }
  std::vector<uint64_t> seen;
  for (int pass = 0; pass < 8; ++pass) {
    {
      std::lock_guard<std::mutex> lock(c_->lock);
      // Set again before each pass, so the computer is in setup every time, whatever the pass
      // before did to this field.
      c_->setup = ComputerSetup{"starting", "Starting"};
    }
    run_housekeeping_pass(*state_);
    seen.push_back(c_->frame_number);
    advance(1s);
  }
  const uint64_t f = frames + 1;
  // The eight passes run at 0 to 7 s, and those at 0, 3 and 6 s take a picture. The first one does
  // so although a watched capture was made at the same clock time, so that capture does not delay
  // the setup rule.
  EXPECT_EQ(seen, (std::vector<uint64_t>{f + 1, f + 1, f + 1, f + 2, f + 2, f + 2, f + 3, f + 3}));
}

}  // namespace
}  // namespace qm::computer
