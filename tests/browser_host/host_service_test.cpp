// The browser-host service on its socket with the built program: status and
// files written at start, the single-instance lock, each refused start, the
// loading of stored state, the frame limits and the connection cap.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "base/scoped_fd.h"
#include "browser_host/host_service.h"
#include "support/browser_host_support.h"
#include "support/fake_daemon.h"
#include "wire/frame.h"
#include "wire/unix_socket.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;

// A missing reply and a reply without an error both give the empty text, so comparing against an
// expected message fails cleanly in either case.
std::string error_of(const std::optional<Json>& reply) {
  if (!reply || !reply->contains("error")) return "";
  return (*reply)["error"]["message"].get<std::string>();
}

// The link itself is looked at, not its target. The value for a failed lookup, 01000, lies outside
// the 0777 mask, so a path that does not exist can never equal an expected mode.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

// The temporary stream closes at the end of the statement, so the whole text is on disk before a
// host is started on it.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// For starts that must be refused: the callers compare the exit status and error text of the
// finished run. A host that is to stay up for calls comes from TestBrowserHost instead.
ProgramRun run_host(const std::vector<std::string>& env, const std::string& socket) {
  return run_program_once({binary_path(), "browser-host", "--socket", socket}, env, "", std::chrono::seconds(30));
}

// A connection that gets no reply: the host closes it after `send`.
bool closed_without_reply(const std::string& socket, const std::string& bytes) {
  int e = 0;
  ScopedFd fd(connect_unix_socket(socket, &e));
  // A failed connection is not a pass: otherwise a host that is down would look like one that
  // closed the connection.
  if (!fd.ok()) return false;
  // The host may close first: a failed send is no reply either.
  for (size_t done = 0; done < bytes.size();) {
    // Without MSG_NOSIGNAL, sending to a connection the host has already closed would raise
    // SIGPIPE and end the test program. One send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return true;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  // A close with our bytes unread shows as a reset rather than an end.
  auto frame = read_frame(fd.get());
  // Only a received frame is held as a string. An orderly end and a read error are other
  // alternatives, and both count as no reply.
  return !std::holds_alternative<std::string>(frame);
}

// The length goes out as four bytes, highest first. Each cast keeps the low eight bits of the
// shifted value, so 33554433 (0x02000001) becomes 02 00 00 01.
std::string frame_header(uint32_t len) {
  return {static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len)};
}

TEST(BrowserHost, AnswersStatusAndWritesItsFilesAtStart) {
  TestBrowserHost host;
  ASSERT_TRUE(host.start()) << host.log();

  auto status = host.call("browser.hostStatus");
  ASSERT_TRUE(status);
  // A reference into `status`, which therefore has to stay unchanged while `r` is in use.
  const Json& r = (*status)["result"];
  EXPECT_EQ(r["protocol_version"], 1);
  EXPECT_EQ(r["pid"], host.process().pid());
  EXPECT_EQ(r["sessions"], 0);
  EXPECT_EQ(r["capabilities"], browser::browser_capabilities_json());
  EXPECT_EQ((*status)["id"], 1);
  // Both names give the same answer, down to the session count. If no reply came, value() throws
  // and the test fails here.
  EXPECT_EQ(host.call("browser.health").value()["result"], r);
  // A copy, unlike `r` above: the reply is a temporary that is gone after this statement.
  const Json caps = host.call("browser.capabilities").value()["result"];
  EXPECT_EQ(caps["viewport"], (Json{{"width", 1280}, {"height", 800}}));
  EXPECT_EQ(caps["live_state_after_browser_host_restart"], false);
  // Pins the whole set of members, so adding or removing a capability means changing this number
  // too.
  EXPECT_EQ(caps.size(), 15u);

  // Other names have no page to act on yet.
  EXPECT_EQ(error_of(host.call("browser.navigate", {{"url", "about:blank"}})),
            "No browser page for this session. Run dev browser open <url>.");

  // Members that are missing or of the wrong type.
  struct Case {
    // Sent as raw text, so that requests the normal call helper would not build reach the host.
    std::string request;
    // A piece that must occur in the written-out reply. The two answered cases stop where the
    // result begins; the two refusals are given whole.
    std::string reply;
  } cases[] = {
      {R"({"method":"browser.capabilities","params":{}})", R"("id":null,"result":{)"},
      {R"({"id":"abc","method":"browser.capabilities"})", R"("id":"abc","result":{)"},
      {R"({"id":[1],"method":7,"params":{}})",
       R"({"error":{"message":"No browser page for this session. Run dev browser open <url>."},"id":[1]})"},
      {R"([1,2])", R"({"error":{"message":"No browser page for this session. Run dev browser open <url>."},"id":null})"},
  };
  for (const auto& c : cases) {
    // The id comes back as it was sent, even when it is an array, and is null when the request has
    // none or is not an object.
    auto reply = browser_host_raw_call(host.socket(), c.request);
    ASSERT_TRUE(reply) << c.request;
    EXPECT_NE(dump_json(*reply).find(c.reply), std::string::npos) << dump_json(*reply);
  }

  // A client that leaves before its reply does not disturb the host.
  {
    int e = 0;
    ScopedFd fd(connect_unix_socket(host.socket(), &e));
    // The request is complete, so the host has an answer to write, while the descriptor closes at
    // the end of this block without anything being read.
    ASSERT_TRUE(write_frame(fd.get(), R"({"id":1,"method":"browser.health"})"));
  }
  EXPECT_TRUE(host.call("browser.health"));

  // Still empty objects, because none of the requests above opened a page.
  EXPECT_EQ(slurp(host.browser_home() + "/sessions.json"), "{}");
  EXPECT_EQ(slurp(host.browser_home() + "/operations.json"), "{}");
  // State, lock and socket are open to the owner alone, and so is the directory around them.
  EXPECT_EQ(mode_of(host.browser_home() + "/sessions.json"), 0600u);
  EXPECT_EQ(mode_of(host.browser_home() + "/browser-host.lock"), 0600u);
  EXPECT_EQ(mode_of(host.socket()), 0600u);
  EXPECT_EQ(mode_of(host.browser_home()), 0700u);
}

TEST(BrowserHost, ASecondHostStopsAtTheLockAndLeavesTheSocket) {
  TestBrowserHost host;
  ASSERT_TRUE(host.start()) << host.log();
  struct stat before {};
  // The inode is noted before the second start, to tell the same socket file from a new one bound
  // at the same path.
  ASSERT_EQ(::lstat(host.socket().c_str(), &before), 0);
  // The same environment and socket path, so the second host meets the lock of the first.
  auto second = run_host(host.env(), host.socket());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "quillmoret-dev-server error: Browser host is already running\n");
  struct stat after {};
  ASSERT_EQ(::lstat(host.socket().c_str(), &after), 0);
  // The second host gave up before it could unlink the path and bind it anew.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_TRUE(host.call("browser.health"));
}

TEST(BrowserHost, RefusesToStartWithTheReason) {
  TempDir home("qbr");
  const std::string base = home.path();
  ::mkdir((base + "/private").c_str(), 0700);
  ::mkdir((base + "/open").c_str(), 0700);
  ::chmod((base + "/open").c_str(), 0755);
  ::mkdir((base + "/wide-home").c_str(), 0700);
  ::chmod((base + "/wide-home").c_str(), 0750);
  ::symlink((base + "/private").c_str(), (base + "/linked").c_str());
  // A regular file placed where one of the cases wants its socket.
  write_text(base + "/private/not-a-socket", "x");
  ::mkdir((base + "/bad-registry").c_str(), 0700);
  ::mkdir((base + "/bad-registry/sessions.json").c_str(), 0700);
  ::mkdir((base + "/bad-journal").c_str(), 0700);
  ::mkdir((base + "/bad-journal/operations.json").c_str(), 0700);
  struct Case {
    std::vector<std::string> env;
    std::string socket;
    // Without the program's prefix and the final newline, which the check below adds.
    std::string err;
  };
  // The directory with the right mode, used where something else has to be the reason for the
  // refusal.
  const std::string p = base + "/private";
  // The wide-home case puts the socket in the same bad directory, and the message names the state
  // directory, so that one is checked first. A directory in place of a state file makes the read
  // itself fail with error 21. In the last case an empty QUILLMORET_BROWSER_HOME counts as unset,
  // and the fallback then needs HOME.
  const std::vector<Case> cases = {
      {{"HOME=" + base, "QUILLMORET_BROWSER_HOME=" + base + "/linked"}, p + "/b.sock",
       "Browser state must be a real directory: " + base + "/linked"},
      {{"HOME=" + base, "QUILLMORET_BROWSER_HOME=" + base + "/wide-home"}, base + "/wide-home/b.sock",
       "Browser state must be a private directory owned by this user: " + base + "/wide-home"},
      {{"HOME=" + base, "QUILLMORET_BROWSER_HOME=" + p}, base + "/open/b.sock",
       "Browser socket must be inside a private directory owned by this user"},
      {{"HOME=" + base, "QUILLMORET_BROWSER_HOME=" + p}, "b.sock", "Browser socket needs a parent directory"},
      {{"HOME=" + base, "QUILLMORET_BROWSER_HOME=" + p}, p + "/not-a-socket",
       "Refusing to replace " + p + "/not-a-socket: it is not a socket of this user"},
      {{"HOME=" + base, "QUILLMORET_BROWSER_HOME=" + base + "/bad-registry"}, base + "/bad-registry/b.sock",
       "Cannot read browser session registry: Is a directory (os error 21)"},
      {{"HOME=" + base, "QUILLMORET_BROWSER_HOME=" + base + "/bad-journal"}, base + "/bad-journal/b.sock",
       "Cannot read browser operation journal: Is a directory (os error 21)"},
      {{"QUILLMORET_BROWSER_HOME="}, p + "/b.sock", "HOME is not set"},
  };
  for (const auto& c : cases) {
    // HOME is left out of the common part because the last case needs it missing.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QUILLMORET_RUNNING_TESTS=1"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    auto run = run_host(env, c.socket);
    EXPECT_EQ(run.status, 1) << c.err;
    // The whole error output is compared, so a refused start may print nothing besides this one
    // line.
    EXPECT_EQ(run.err, "quillmoret-dev-server error: " + c.err + "\n");
  }
  // Nothing was chmod-ed on the way.
  EXPECT_EQ(mode_of(base + "/wide-home"), 0750u);
  EXPECT_EQ(mode_of(base + "/open"), 0755u);
}

TEST(BrowserHost, LoadsStoredStateAndMovesUnreadableFilesAside) {
  {
    TestBrowserHost host;
    // Written before the start, since that is when the host reads it. The members of b2 stand in
    // the reverse of the order in which the host writes them.
    write_text(host.browser_home() + "/sessions.json", R"({
  "b1": {"browser_id": "b1", "session_id": "s1", "worktree_path": "/w", "owner_id": "/w\no",
         "profile": "session", "url": "https://a.test/", "title": "A", "generation": 3, "state": "running"},
  "b2": {"state": "stopped", "generation": 1, "title": "", "url": "about:blank", "profile": "default",
         "owner_id": "", "worktree_path": "", "session_id": "s2", "browser_id": "b2"}
})");
    // The key holds an escaped newline, which has to survive the rewrite. After the start, the
    // entry has an error in place of its state, while recorded_at and request are kept.
    write_text(host.browser_home() + "/operations.json", R"({"k\nop":{"state":"pending","recorded_at":5,"request":{}}})");
    ASSERT_TRUE(host.start()) << host.log();
    // The registry is rewritten with a fixed member order and two-space indentation. A running
    // session becomes interrupted, as its browser did not outlive the old host; a stopped one
    // stays stopped.
    EXPECT_EQ(slurp(host.browser_home() + "/sessions.json"),
              "{\n"
              "  \"b1\": {\n"
              "    \"browser_id\": \"b1\",\n"
              "    \"session_id\": \"s1\",\n"
              "    \"worktree_path\": \"/w\",\n"
              "    \"owner_id\": \"/w\\no\",\n"
              "    \"profile\": \"session\",\n"
              "    \"url\": \"https://a.test/\",\n"
              "    \"title\": \"A\",\n"
              "    \"generation\": 3,\n"
              "    \"state\": \"interrupted\"\n"
              "  },\n"
              "  \"b2\": {\n"
              "    \"browser_id\": \"b2\",\n"
              "    \"session_id\": \"s2\",\n"
              "    \"worktree_path\": \"\",\n"
              "    \"owner_id\": \"\",\n"
              "    \"profile\": \"default\",\n"
              "    \"url\": \"about:blank\",\n"
              "    \"title\": \"\",\n"
              "    \"generation\": 1,\n"
              "    \"state\": \"stopped\"\n"
              "  }\n"
              "}");
    // A creation still pending died with the previous host: it is failed now.
    EXPECT_EQ(slurp(host.browser_home() + "/operations.json"),
              R"({"k\nop":{"error":"browser_operation_unknown: creation is in progress or was interrupted; list )"
              R"(sessions before retrying with a new operation ID","recorded_at":5,"request":{}}})");
  }
  // A record lacking a member, and a journal that is not an object.
  TestBrowserHost host;
  // Every member but `state` is there, and the log check below expects exactly that one to be
  // named.
  write_text(host.browser_home() + "/sessions.json",
             R"({"b1": {"browser_id": "b1", "session_id": "s1", "worktree_path": "", "owner_id": "",
                        "profile": "session", "url": "", "title": "", "generation": 0}})");
  write_text(host.browser_home() + "/operations.json", "[]");
  // Content that can be read but not understood does not stop the start, unlike the unreadable
  // state files of the refusal test.
  ASSERT_TRUE(host.start()) << host.log();
  EXPECT_EQ(slurp(host.browser_home() + "/sessions.json"), "{}");
  EXPECT_EQ(slurp(host.browser_home() + "/operations.json"), "{}");
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(host.browser_home())) {
    const std::string name = entry.path().filename().string();
    // What follows ".corrupt-" is cut off, so that the names can be compared without it.
    if (name.find(".corrupt-") != std::string::npos) aside.push_back(name.substr(0, name.find(".corrupt-")));
  }
  // A directory is listed in no particular order.
  std::sort(aside.begin(), aside.end());
  // Exactly one copy for each file: a second one would show up as a repeated name.
  EXPECT_EQ(aside, (std::vector<std::string>{"operations.json", "sessions.json"}));
  const std::string log = host.log();
  EXPECT_NE(log.find("Invalid browser session registry: missing field `state`"), std::string::npos) << log;
  EXPECT_NE(log.find("Invalid browser operation journal: "), std::string::npos) << log;
}

TEST(BrowserHost, FramesOutsideTheLimitsGetNoReply) {
  TestBrowserHost host;
  ASSERT_TRUE(host.start()) << host.log();
  EXPECT_TRUE(closed_without_reply(host.socket(), frame_header(0)));
  // One byte more than 32 MiB, announced by a header with no body behind it.
  EXPECT_TRUE(closed_without_reply(host.socket(), frame_header(33554433)));
  // The length is right for these five bytes, so it is the JSON that fails and not the framing.
  EXPECT_TRUE(closed_without_reply(host.socket(), frame_header(5) + "{nope"));
  EXPECT_TRUE(closed_without_reply(host.socket(), frame_header(10) + "{}"));  // ends early
  // The largest frame is served.
  std::string big = R"({"id":2,"method":"browser.health","params":{"pad":")";
  // Closes the pad string, the params and the request.
  const std::string tail = "\"}}";
  // The filler takes what the head and tail leave, so the body comes to exactly the limit.
  big += std::string(kMaxFrameLength - big.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(big.size(), kMaxFrameLength);
  auto reply = browser_host_raw_call(host.socket(), big);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["id"], 2);
  EXPECT_TRUE((*reply)["result"].contains("pid"));
}

TEST(BrowserHost, ASixtyFifthConnectionIsClosedWithoutReply) {
  TestBrowserHost host;
  ASSERT_TRUE(host.start()) << host.log();
  // Holds the connections open: each descriptor closes when its element is destroyed.
  std::vector<ScopedFd> idle;
  for (int i = 0; i < 64; ++i) {
    int e = 0;
    idle.emplace_back(connect_unix_socket(host.socket(), &e));
    ASSERT_TRUE(idle.back().ok());
  }
  // Even a complete request: the host closes it unread.
  EXPECT_TRUE(closed_without_reply(host.socket(), frame_header(34) + R"({"id":1,"method":"browser.health"})"));
  // One idle client leaving frees a place.
  idle.pop_back();
  // The host notices the closed connection in its own time, so a call made too early may still go
  // unanswered and is repeated.
  EXPECT_TRUE(eventually([&] { return host.call("browser.health").has_value(); }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qm::test
