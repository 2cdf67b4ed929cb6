// Live viewers of browser pages with Debian's Chromium: the endpoint through
// the daemon, then the loopback HTTP endpoint with the test's raw client and
// curl: frame polls, bound params, refusals, control against the agent,
// limits, detach, replaced runtimes, crashed pages, pages of other origins
// (playwright-core), and the idle limits of the lease and the token.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "browser_remote_slow/daemon_browser.h"
#include "support/fake_daemon.h"
#include "support/viewer_http_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kUserControls = "browser_user_controlled: the user currently controls this browser";

// Width and height from a JPEG's start-of-frame segment; {0, 0} when there is none.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
  if (jpeg.size() < 4 || at(0) != 0xFF || at(1) != 0xD8) return {0, 0};
  size_t i = 2;
  while (i + 9 < jpeg.size() && at(i) == 0xFF) {
    const unsigned marker = at(i + 1);
    if (marker >= 0xC0 && marker <= 0xC3) return {at(i + 7) << 8 | at(i + 8), at(i + 5) << 8 | at(i + 6)};
    i += 2 + (at(i + 2) << 8 | at(i + 3));
  }
  return {0, 0};
}

std::pair<int, int> frame_size(const Json& frame) {
  if (!frame.contains("data") || !frame["data"].is_string()) return {0, 0};
  auto bytes = decode_base64(frame["data"].get<std::string>());
  return bytes ? jpeg_size(*bytes) : std::pair<int, int>{0, 0};
}

// The Chromium processes the host started.
std::vector<pid_t> browsers_of(pid_t host) { return children_with(host, {"--remote-debugging-pipe"}); }

class Viewers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(browser_.daemon().ready());
    // CI runs as root: Chromium starts there only without its sandbox.
    ok("browser.policy.set", {{"unsandboxed_fallback", true}});
    id_ = open_page("agent", pages_.url("/titled.html"));
    ASSERT_FALSE(id_.empty());
  }

  Json call(const std::string& method, const Json& params) { return browser_.call(method, params); }
  Json ok(const std::string& method, const Json& params = Json::object()) { return browser_.ok(method, params); }
  std::string error(const std::string& method, const Json& params) { return browser_.error(method, params); }
  std::string open_page(const std::string& owner, const std::string& url) {
    const Json opened = ok("browser.session.start", {{"url", url}, {"owner_id", owner}});
    const std::string id = opened.value("browser_id", "");
    EXPECT_TRUE(eventually(
        [&] {
          Json r = call("browser.eval", {{"browser_id", id}, {"script", "document.readyState"}});
          return r.contains("result") && r["result"]["result"] == "complete";
        },
        60s));
    return id;
  }
  Json endpoint(const std::string& browser_id) { return ok("browser.viewer.endpoint", {{"browser_id", browser_id}}); }
  // One command of a viewer over HTTP.
  ViewerHttpReply command(const Json& viewer, const std::string& method, const Json& params = Json::object()) {
    return viewer_http_exchange(viewer["port"].get<uint16_t>(),
                                viewer_command_request(viewer["token"], Json{{"method", method}, {"params", params}}));
  }
  Json result(const Json& viewer, const std::string& method, const Json& params = Json::object()) {
    const ViewerHttpReply reply = command(viewer, method, params);
    EXPECT_EQ(reply.status, 200) << method << ": " << reply.raw_body;
    if (!reply.body.contains("result")) ADD_FAILURE() << method << ": " << reply.raw_body;
    return reply.body.value("result", Json::object());
  }
  // The first polled frame that came from the screencast (sequence > 0).
  Json screencast_frame(const Json& viewer) {
    Json frame;
    (void)eventually(
        [&] {
          frame = result(viewer, "browser.viewer.frame");
          return frame.value("sequence", uint64_t{0}) > 0;
        },
        30s);
    return frame;
  }
  Json failure(const Json& viewer, const std::string& method, const Json& params = Json::object()) {
    const ViewerHttpReply reply = command(viewer, method, params);
    EXPECT_EQ(reply.status, 200) << method << ": " << reply.raw_body;
    return reply.body.value("error", Json::object());
  }

  LoopbackHttpServer pages_{kPages};
  DaemonBrowser browser_;
  std::string id_;
};

TEST_F(Viewers, EndpointFramesAndBoundParams) {
  const Json viewer = endpoint(id_);
  EXPECT_GT(viewer["port"].get<int>(), 0);
  const std::string token = viewer["token"];
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(viewer["browser_id"], id_);
  EXPECT_TRUE(is_valid_uuid(viewer["viewer_id"].get<std::string>()));
  EXPECT_TRUE(viewer["session_id"].is_string());
  EXPECT_TRUE(viewer["generation"].is_number_unsigned());
  EXPECT_EQ(viewer["idle_timeout_seconds"], 120);

  // The first poll: the screencast's frame if one came already, else a
  // screenshot with sequence 0; a JPEG of the viewport either way.
  const ViewerHttpReply first = command(viewer, "browser.viewer.frame");
  ASSERT_EQ(first.status, 200) << first.raw_body;
  EXPECT_EQ(first.head, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(first.raw_body.size()) + "\r\nCache-Control: no-store\r\nConnection: close");
  const Json frame = first.body["result"];
  EXPECT_EQ(frame_size(frame), (std::pair<int, int>{1280, 800}));
  EXPECT_EQ(frame["mime_type"], "image/jpeg");
  EXPECT_EQ(frame["url"], pages_.url("/titled.html"));
  // The session opened on about:blank first: one step back, none forward.
  EXPECT_EQ(frame["can_go_back"], true);
  EXPECT_EQ(frame["can_go_forward"], false);
  EXPECT_EQ(frame["dialog"], nullptr);
  EXPECT_TRUE(frame.contains("activity"));
  EXPECT_EQ(frame["control"], (Json{{"viewer_id", nullptr}}));
  EXPECT_EQ(frame["browser_id"], id_);
  EXPECT_EQ(frame["platform"], "linux");

  // The title is the one Chromium's target events last told.
  EXPECT_THAT(frame["title"].get<std::string>(), HasSubstr("titled.html"));

  // Frames of the screencast come with a sequence; polling with it again
  // gives "unchanged" without the picture.
  const Json framed = screencast_frame(viewer);
  ASSERT_GT(framed.value("sequence", uint64_t{0}), 0u);
  EXPECT_EQ(frame_size(framed), (std::pair<int, int>{1280, 800}));
  const Json same = result(viewer, "browser.viewer.frame", {{"after_sequence", framed["sequence"]}});
  if (same["sequence"] == framed["sequence"]) {
    EXPECT_FALSE(same.contains("data"));
    EXPECT_EQ(same["unchanged"], true);
  }

  // The viewer acts on its own page only, whatever it names.
  const std::string other = open_page("other", pages_.url("/verbs.html"));
  EXPECT_EQ(result(viewer, "browser.eval", {{"browser_id", other}, {"terminal_id", "t-1"}, {"script", "location.pathname"}})["result"],
            "/titled.html");
  // History flags follow the page (refreshed at most every 500 ms).
  result(viewer, "browser.back");
  ASSERT_TRUE(eventually([&] { return result(viewer, "browser.viewer.frame")["can_go_forward"] == true; }, 30s));
  EXPECT_EQ(result(viewer, "browser.viewer.frame")["can_go_back"], false);
  EXPECT_EQ(ok("browser.screenshot", {{"browser_id", id_}}).value("ok", false), true);

  // curl speaks to it like the raw client; an Origin is refused.
  const std::string url = "http://127.0.0.1:" + std::to_string(viewer["port"].get<int>()) + "/command";
  ProgramRun curl = run_program_once({"/usr/bin/curl", "-s", "-i", "-X", "POST", "-H", "Authorization: Bearer " + token,
                                      "--data", R"({"method":"browser.viewer.frame","params":{"after_sequence":0}})", url},
                                     {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(curl.status, 0) << curl.err;
  EXPECT_THAT(curl.out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(curl.out, HasSubstr("\"mime_type\":\"image/jpeg\""));
  curl = run_program_once({"/usr/bin/curl", "-s", "-H", "Authorization: Bearer " + token, "-H", "Origin: http://127.0.0.1",
                           "--data", R"({"method":"browser.control.acquire"})", url},
                          {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(curl.out, R"({"error":{"message":"Invalid viewer request"}})");
  curl = run_program_once({"/usr/bin/curl", "-s", url}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(curl.out, R"({"error":{"message":"Unknown viewer endpoint"}})");
  curl = run_program_once({"/usr/bin/curl", "-s", "--data", R"({"method":"browser.click"})", "-H",
                           "Authorization: Bearer " + token, url},
                          {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(curl.out, R"({"error":{"message":"Command unavailable to this viewer"}})");
  EXPECT_EQ(result(viewer, "browser.viewer.frame")["control"], (Json{{"viewer_id", nullptr}})) << "the refusals changed nothing";

  // 32 connections at once are served; a 33rd is closed without a word.
  std::vector<ScopedFd> held;
  for (int i = 0; i < 32; ++i) held.emplace_back(connect_loopback(viewer["port"].get<uint16_t>()));
  // Each held connection waits for its header; one more byte-less exchange
  // shows when all 32 places are taken.
  ASSERT_TRUE(eventually([&] { return !command(viewer, "browser.viewer.frame").answered; }, 30s));
  held.clear();
  ASSERT_TRUE(eventually([&] { return command(viewer, "browser.viewer.frame").status == 200; }, 30s));

  // Detach: the token is refused afterwards.
  EXPECT_EQ(result(viewer, "browser.viewer.detach"), (Json{{"ok", true}}));
  const ViewerHttpReply gone = command(viewer, "browser.viewer.frame");
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.body["error"]["message"], "Viewer attachment expired; reconnect");
}

TEST_F(Viewers, ControlLeaseAgainstTheAgentAndItsLapse) {
  const Json first = endpoint(id_);
  const Json second = endpoint(id_);
  EXPECT_EQ(result(first, "browser.control.acquire"),
            (Json{{"ok", true}, {"viewer_id", first["viewer_id"]}, {"ttl_seconds", 30}}));
  // The agent's acting verbs are refused, its read-only ones work.
  EXPECT_EQ(error("browser.navigate", {{"browser_id", id_}, {"url", pages_.url("/verbs.html")}}), kUserControls);
  EXPECT_EQ(error("browser.eval", {{"browser_id", id_}, {"script", "1"}}), kUserControls);
  EXPECT_EQ(error("browser.close", {{"browser_id", id_}}), kUserControls);
  EXPECT_EQ(ok("browser.screenshot", {{"browser_id", id_}}).value("ok", false), true);
  // The controlling viewer acts; the other is refused, also for its actions.
  EXPECT_EQ(result(first, "browser.eval", {{"script", "6 * 7"}})["result"], 42);
  EXPECT_EQ(failure(second, "browser.control.acquire"),
            (Json{{"code", "browser_command_failed"}, {"message", "Another viewer controls this browser"}}));
  EXPECT_EQ(failure(second, "browser.navigate", {{"url", pages_.url("/verbs.html")}})["message"],
            "Another viewer controls this browser");
  EXPECT_EQ(result(second, "browser.viewer.frame")["control"], (Json{{"viewer_id", first["viewer_id"]}}));

  // Nobody polls: 30 s after the last request the lease lapses and the
  // sweep (every 10 s) drops it; the agent acts again.
  const auto last_poll = std::chrono::steady_clock::now();
  std::this_thread::sleep_until(last_poll + 30s);
  EXPECT_TRUE(eventually([&] { return call("browser.eval", {{"browser_id", id_}, {"script", "1"}}).contains("result"); }, 60s));
  EXPECT_EQ(failure(first, "browser.viewer.frame")["message"], "Browser viewer expired; reconnect");
}

TEST_F(Viewers, LimitsOfPagesAndAttachments) {
  // 32 viewers on a page; the 33rd is refused.
  std::vector<std::string> pages = {id_};
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(endpoint(id_).contains("token")) << i;
  EXPECT_EQ(error("browser.viewer.endpoint", {{"browser_id", id_}}), "This page already has32viewers");
  // 128 attachments over four sessions; one more is refused on a fifth.
  for (int p = 1; p < 5; ++p) pages.push_back(open_page("owner-" + std::to_string(p), pages_.url("/titled.html")));
  Json last;
  for (int p = 1; p < 4; ++p) {
    for (int i = 0; i < 32; ++i) {
      last = endpoint(pages[p]);
      ASSERT_TRUE(last.contains("token")) << p << " " << i;
    }
  }
  EXPECT_EQ(error("browser.viewer.endpoint", {{"browser_id", pages[4]}}), "Too many browser viewers are attached");
  // A detach makes room again.
  EXPECT_EQ(result(last, "browser.viewer.detach"), (Json{{"ok", true}}));
  EXPECT_TRUE(endpoint(pages[4]).contains("token"));
}

TEST_F(Viewers, RestoredSessionAndCrashedPage) {
  // A restored session runs a new browser runtime: older attachments expire.
  const Json viewer = endpoint(id_);
  ASSERT_EQ(ok("browser.close", {{"browser_id", id_}})["ok"], true);
  const Json restored = ok("browser.session.restore", {{"browser_id", id_}});
  ASSERT_EQ(restored.value("restored", false), true) << restored.dump();
  EXPECT_EQ(failure(viewer, "browser.viewer.frame"),
            (Json{{"code", "browser_command_failed"},
                  {"message", "Browser viewer expired after runtime replacement; reconnect"}}));
  const Json fresh = endpoint(id_);
  EXPECT_EQ(command(fresh, "browser.viewer.frame").status, 200);

  // Its Chromium killed: the viewer hears that the browser is gone.
  const std::vector<pid_t> browsers = browsers_of(browser_.host_pid());
  ASSERT_EQ(browsers.size(), 1u);
  ASSERT_EQ(::kill(browsers[0], SIGKILL), 0);
  Json lost;
  EXPECT_TRUE(eventually(
      [&] {
        lost = failure(fresh, "browser.viewer.frame");
        return lost.value("code", "") == "browser_not_running";
      },
      30s))
      << lost.dump();
  EXPECT_THAT(lost.value("message", ""), HasSubstr("live page state was lost"));
}

TEST_F(Viewers, PagesOfOtherOriginsGetNothingAndFramesDecode) {
  const Json viewer = endpoint(id_);
  const Json frame = screencast_frame(viewer);
  ASSERT_TRUE(frame["data"].is_string());
  TempDir scratch("qvo");
  std::ofstream(scratch.file("frame.b64")) << frame["data"].get<std::string>();
  LoopbackHttpServer other_origin(kPages);
  const std::string script = std::string(QM_SOURCE_DIR) + "/tests/browser_remote_slow/viewer_origin.js";
  ProgramRun node = run_program_once(
      {"/usr/bin/node", script, chromium_executable(), std::to_string(viewer["port"].get<int>()), viewer["token"],
       other_origin.url("/titled.html"), scratch.file("frame.b64")},
      test_environment(scratch.path(), {"NODE_PATH=" + test_node_modules()}), "", 240s);
  ASSERT_EQ(node.status, 0) << node.err;
  const auto report = parse_json_strict(node.out);
  ASSERT_TRUE(report) << node.out << node.err;
  // A plain POST and one with the bearer header (preflighted) give the page
  // no answer it can read.
  EXPECT_THAT((*report)["plain"].get<std::string>(), ::testing::StartsWith("rejected")) << report->dump();
  EXPECT_THAT((*report)["bearer"].get<std::string>(), ::testing::StartsWith("rejected")) << report->dump();
  EXPECT_EQ((*report)["image"], (Json{{"width", 1280}, {"height", 800}}));
  // Neither took control.
  EXPECT_EQ(result(viewer, "browser.viewer.frame")["control"], (Json{{"viewer_id", nullptr}}));
  EXPECT_TRUE(call("browser.eval", {{"browser_id", id_}, {"script", "1"}}).contains("result"));
}

TEST_F(Viewers, TokenIdleLimit) {
  const Json viewer = endpoint(id_);
  // No request for the attachment's idle limit: the token is refused.
  std::this_thread::sleep_for(121s);
  const ViewerHttpReply reply = command(viewer, "browser.viewer.frame");
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body["error"]["message"], "Viewer attachment expired; reconnect");
}

}  // namespace
}  // namespace qm::test
