// Browser methods over the daemon socket: the host started on demand and
// shared, and the page verbs of navigation, scripts and dialogs with
// Debian's Chromium on loopback fixture pages. Each test is one daemon; its
// cases are steps that share the daemon's host and browsers.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "browser_remote_slow/daemon_browser.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"
#include "support/test_client.h"
#include "wire/unix_socket.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

bool ignores_sighup(pid_t pid) {
  for (auto line : split_on(slurp("/proc/" + std::to_string(pid) + "/status"), '\n')) {
    if (!line.starts_with("SigIgn:")) continue;
    const unsigned long long mask = std::stoull(std::string(trim_ascii(line.substr(7))), nullptr, 16);
    return (mask & (1ULL << (SIGHUP - 1))) != 0;
  }
  return false;
}

// A socket file that nothing listens on any more, as a killed host leaves it.
void leave_stale_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(fd, 1);
  ::close(fd);
}

// The socket of a second daemon of the same home, in a folder of its own.
std::string second_daemon_socket(const std::string& home) {
  const std::string folder = home + "/second";
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all);
  return folder + "/d.sock";
}

TEST(DaemonBrowserHost, StartsOnDemandDetachedAndIsSharedByTwoDaemons) {
  DaemonBrowser browser;
  ASSERT_TRUE(browser.daemon().ready());
  // A status query never starts a host.
  Json reconnect = browser.ok("session/reconnect");
  EXPECT_EQ(reconnect["browserSessions"], Json::array());
  EXPECT_FALSE(fs::exists(browser.browser_home()));

  // A socket file nobody listens on counts as no host.
  fs::create_directories(browser.browser_home());
  fs::permissions(browser.browser_home(), fs::perms::owner_all);
  leave_stale_socket(browser.host_socket());

  const Json listing = browser.ok("browser.list");
  EXPECT_EQ(listing["tabs"], Json::array());
  EXPECT_EQ(mode_of(browser.browser_home()), 0700u);
  EXPECT_EQ(mode_of(browser.browser_home() + "/host.log"), 0600u);
  const pid_t host = browser.host_pid();
  ASSERT_GT(host, 0);
  EXPECT_EQ(cmdline_of(host), (std::vector<std::string>{fs::canonical(binary_path()), "browser-host", "--socket",
                                                          browser.host_socket()}));
  // Detached: it leads its own session and ignores the terminal's hang-up.
  EXPECT_EQ(stat_fields(host).at(3), std::to_string(host));
  EXPECT_TRUE(ignores_sighup(host));
  reconnect = browser.ok("session/reconnect");
  EXPECT_EQ(reconnect["browserSessions"]["tabs"], Json::array());

  // A host that died leaving its socket file is replaced at the next call.
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  // One read of its state: the process can go between two reads.
  ASSERT_TRUE(eventually(
      [&] {
        const auto fields = stat_fields(host);
        return fields.empty() || fields[0] == "Z";
      },
      30s));
  // The leader shows as a zombie while its other threads still hold the
  // listening socket; a connection then is reset, not refused. Dead means
  // the socket refuses.
  ASSERT_TRUE(eventually(
      [&] {
        int e = 0;
        const int fd = connect_unix_socket(browser.host_socket(), &e);
        if (fd >= 0) ::close(fd);
        return fd < 0;
      },
      30s));
  EXPECT_EQ(browser.ok("browser.list")["tabs"], Json::array());
  const pid_t replacement = browser.host_pid();
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, host);

  // The running host serves the next call and a second daemon of the same
  // home.
  browser.ok("browser.list");
  const std::string other_socket = second_daemon_socket(browser.daemon().home());
  ChildProcess second = ChildProcess::spawn({binary_path(), "daemon", "--socket", other_socket},
                                            test_environment(browser.daemon().home()));
  ASSERT_TRUE(eventually([&] { return TestClient().connect(other_socket); }, 60s));
  auto client = TestClient::open(other_socket, "app-2");
  auto listed = client.call("browser.list", Json::object(), 60s);
  ASSERT_TRUE(listed && listed->contains("result")) << (listed ? listed->dump() : "no reply");
  EXPECT_EQ(browser.host_pid(), replacement);
  second.kill(SIGKILL);
}

TEST(DaemonBrowserHost, TwoDaemonsStartingAtOnceShareOneHost) {
  DaemonBrowser browser;
  ASSERT_TRUE(browser.daemon().ready());
  const std::string other_socket = second_daemon_socket(browser.daemon().home());
  ChildProcess second = ChildProcess::spawn({binary_path(), "daemon", "--socket", other_socket},
                                            test_environment(browser.daemon().home()));
  ASSERT_TRUE(eventually([&] { return TestClient().connect(other_socket); }, 60s));
  auto other = TestClient::open(other_socket, "app-2");

  const uint64_t first_id = browser.client().send_request("browser.list");
  const uint64_t second_id = other.send_request("browser.list");
  auto first = browser.client().wait_response(first_id, 60s);
  auto answer = other.wait_response(second_id, 60s);
  ASSERT_TRUE(first && first->contains("result")) << (first ? first->dump() : "no reply");
  ASSERT_TRUE(answer && answer->contains("result")) << (answer ? answer->dump() : "no reply");
  EXPECT_TRUE(eventually([&] { return processes_with({"browser-host", browser.host_socket()}).size() == 1; }, 30s));
  second.kill(SIGKILL);
}

TEST_F(DaemonPageVerbs, EvalNavigationHistoryAndCapture) {
  // Evaluation: numbers, promises, undefined and throws.
  EXPECT_EQ(browser_.ok("browser.eval", page({{"script", "6 * 7"}})), (Json{{"ok", true}, {"result", 42}}));
  EXPECT_EQ(eval("new Promise((resolve) => setTimeout(() => resolve('later'), 50))"), "later");
  EXPECT_EQ(eval("undefined"), nullptr);
  EXPECT_EQ(eval("({a: [1, 'b']})"), (Json{{"a", {1, "b"}}}));
  EXPECT_THAT(browser_.error("browser.eval", page({{"script", "null.property"}})), StartsWith("TypeError: "));
  EXPECT_THAT(browser_.error("browser.eval", page({{"script", "throw new Error('from the page')"}})),
              HasSubstr("Error: from the page"));
  EXPECT_EQ(browser_.error("browser.eval", page()), "script is required");

  // Navigation, then history: back to the first page, forward again,
  // nothing past the end.
  const std::string titled = pages_.url("/titled.html");
  EXPECT_EQ(browser_.ok("browser.navigate", page({{"url", titled}})),
            (Json{{"ok", true}, {"url", titled}, {"browser_id", id_}}));
  ASSERT_TRUE(wait_for_eval("document.title", "Fixture page"));
  EXPECT_EQ(browser_.ok("browser.back", page()), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_for_eval("location.pathname", "/verbs.html"));
  EXPECT_EQ(browser_.ok("browser.forward", page()), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_for_eval("location.pathname", "/titled.html"));
  EXPECT_EQ(browser_.ok("browser.forward", page()), (Json{{"ok", true}}));
  EXPECT_EQ(eval("location.pathname"), "/titled.html");
  EXPECT_EQ(browser_.ok("browser.reload", page()), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_for_eval("document.readyState", "complete"));
  EXPECT_EQ(browser_.ok("browser.stop", page()), (Json{{"ok", true}}));

  // A bare host gains "https://"; a URL with a ":" anywhere (a host with a
  // port) is sent as it is; a failure keeps the page's URL.
  EXPECT_THAT(browser_.error("browser.navigate", page({{"url", "qm-no-such-host.invalid"}})),
              StartsWith("Navigation failed: net::ERR_NAME_NOT_RESOLVED"));
  const std::string host_port = browser_.error("browser.navigate", page({{"url", "qm-no-such-host.invalid:9/x"}}));
  EXPECT_THAT(host_port, Not(HasSubstr("ERR_NAME_NOT_RESOLVED"))) << "the port form must not gain https://";
  EXPECT_EQ(tab()["url"], titled);
  // Back on a page before the capture: Chromium may still be leaving its
  // error page.
  browser_.ok("browser.navigate", page({{"url", titled}}));
  ASSERT_TRUE(wait_for_eval("document.readyState + ' ' + location.pathname", "complete /titled.html"));

  // A screenshot is a PNG of the viewport.
  const Json shot = browser_.ok("browser.screenshot", page());
  EXPECT_EQ(shot["ok"], true);
  auto png = decode_base64(shot["data"].get<std::string>());
  ASSERT_TRUE(png && png->size() > 24);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(png->data() + at);
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  EXPECT_EQ(be32(16), 1280u);
  EXPECT_EQ(be32(20), 800u);

  // At the first history entry, back stays where it is.
  const Json fresh = browser_.ok("browser.session.start", {{"url", titled}, {"owner_id", "other"}});
  const std::string fresh_id = fresh["browser_id"];
  ASSERT_TRUE(wait_for_eval("location.href", titled, fresh_id));
  EXPECT_EQ(browser_.ok("browser.back", {{"browser_id", fresh_id}}), (Json{{"ok", true}}));
  ASSERT_TRUE(wait_for_eval("location.href", "about:blank", fresh_id));
  EXPECT_EQ(browser_.ok("browser.back", {{"browser_id", fresh_id}}), (Json{{"ok", true}}));
  EXPECT_EQ(browser_.ok("browser.eval", {{"browser_id", fresh_id}, {"script", "history.length + ' ' + location.href"}})["result"],
            "2 about:blank");
  EXPECT_EQ(browser_.ok("browser.close", {{"browser_id", fresh["browser_id"]}})["ok"], true);
}

TEST_F(DaemonPageVerbs, InspectFramesScriptsAndTasks) {
  // Inspect: an element with an id, one found by its path, and no element.
  const Json target = browser_.ok("browser.inspect", page({{"x", 20}, {"y", 20}}));
  EXPECT_EQ(target["ok"], true);
  EXPECT_EQ(target["tag"], "div");
  EXPECT_EQ(target["id"], "target");
  EXPECT_EQ(target["classes"], (Json{"box", "big"}));
  EXPECT_EQ(target["selector"], "#target");
  EXPECT_EQ(target["text"], "Target text");
  EXPECT_EQ(target["html"], R"(<div id="target" class="box big">Target text</div>)");
  EXPECT_EQ(target["pageURL"], pages_.url("/verbs.html"));
  EXPECT_EQ(target["box"], (Json{{"x", 10}, {"y", 10}, {"width", 200}, {"height", 50}}));
  EXPECT_EQ(browser_.ok("browser.inspect", page({{"x", 20}, {"y", 135.5}}))["selector"],
            "html > body > ul > li:nth-of-type(2)");
  EXPECT_EQ(browser_.ok("browser.inspect", page({{"x", -5}, {"y", -5}})), (Json{{"ok", false}}));
  EXPECT_EQ(browser_.error("browser.inspect", page({{"x", 1}})), "y is required");
  const uint64_t live = generation();
  EXPECT_EQ(browser_.error("browser.inspect", page({{"x", 20}, {"y", 20}, {"generation", live + 1}})),
            "browser_generation_changed: refresh the page before sending input");
  EXPECT_EQ(browser_.ok("browser.inspect", page({{"x", 20}, {"y", 20}, {"generation", live}}))["id"], "target");

  // Frames: a same-origin frame is selected for later evaluations; one of
  // another origin (another loopback port) is refused; a removed one fails.
  ASSERT_TRUE(wait_for_eval("document.getElementById('same').contentDocument.readyState", "complete"));
  EXPECT_EQ(browser_.ok("browser.frame.select", page({{"selector", "#same"}})),
            (Json{{"ok", true}, {"selector", "#same"}}));
  EXPECT_EQ(eval("location.href"), pages_.url("/child.html"));
  // Each caller has its own selection.
  EXPECT_EQ(eval("location.href", {{"owner_id", "someone-else"}}), pages_.url("/verbs.html"));
  EXPECT_EQ(browser_.ok("browser.frame.main", page()), (Json{{"ok", true}}));
  EXPECT_EQ(eval("location.href"), pages_.url("/verbs.html"));
  eval("const f = document.createElement('iframe'); f.id = 'cross'; f.src = " + Json(other_origin_.url("/child.html")).dump() +
       "; document.body.appendChild(f); 1");
  ASSERT_TRUE(wait_for_eval("(() => { try { return document.getElementById('cross').contentDocument === null; } "
                            "catch (e) { return true; } })()",
                            true));
  const std::string cross_origin =
      "Frame was not found or is cross-origin; remote frame selection currently requires same-origin content";
  EXPECT_EQ(browser_.error("browser.frame.select", page({{"selector", "#cross"}})), cross_origin);
  EXPECT_EQ(browser_.error("browser.frame.select", page({{"selector", "#missing"}})), cross_origin);
  EXPECT_EQ(browser_.error("browser.frame.select", page({{"selector", "]["}})), cross_origin);
  EXPECT_EQ(browser_.error("browser.frame.select", page({{"selector", "@e1"}})),
            "Stale element reference; take a new snapshot");
  ASSERT_EQ(browser_.ok("browser.frame.select", page({{"selector", "#same"}}))["ok"], true);
  EXPECT_EQ(eval("setTimeout(() => parent.document.getElementById('same').remove(), 0); 1"), 1);
  std::string unavailable;
  EXPECT_TRUE(eventually(
      [&] {
        unavailable = browser_.error("browser.eval", page({{"script", "1"}}));
        return unavailable.find("Selected frame is unavailable") != std::string::npos;
      },
      30s))
      << unavailable;
  EXPECT_EQ(browser_.ok("browser.frame.main", page()), (Json{{"ok", true}}));

  // Scripts: one for every later document, one now, a style sheet; request
  // text reaches the page only as a string.
  EXPECT_EQ(browser_.ok("browser.addinitscript", page({{"script", "window.__early = 'init'"}})), (Json{{"ok", true}}));
  EXPECT_EQ(browser_.ok("browser.addscript", page({{"script", "window.__added = 7"}})), (Json{{"ok", true}}));
  EXPECT_EQ(eval("window.__added"), 7);
  const std::string css = "body { color: rgb(1, 2, 3); } /* \"); window.__escaped = true; (\" */";
  EXPECT_EQ(browser_.ok("browser.addstyle", page({{"css", css}})), (Json{{"ok", true}}));
  EXPECT_EQ(eval("getComputedStyle(document.body).color"), "rgb(1, 2, 3)");
  EXPECT_EQ(eval("window.__escaped === undefined"), true);
  browser_.ok("browser.reload", page());
  ASSERT_TRUE(wait_for_eval("window.__early", "init"));
  EXPECT_EQ(eval("window.__added === undefined"), true);

  // Window and activity verbs.
  EXPECT_EQ(browser_.ok("browser.focus_webview", page()), (Json{{"ok", true}}));
  EXPECT_EQ(browser_.ok("browser.is_webview_focused", page()), (Json{{"focused", false}, {"remote", true}}));
  EXPECT_EQ(browser_.ok("browser.task", page({{"task", "Check the form"}, {"agent", "claude"}})),
            (Json{{"ok", true}, {"browser_id", id_}}));
  EXPECT_EQ(browser_.ok("browser.done", page()), (Json{{"ok", true}, {"browser_id", id_}}));
}

TEST_F(DaemonPageVerbs, DialogsArmedPendingAndChanged) {
  // Armed by the agent before any dialog: the next one takes the answer.
  EXPECT_EQ(browser_.ok("browser.dialog.accept", page({{"prompt_text", "armed answer"}})),
            (Json{{"ok", true}, {"pending", false}, {"configured", true}}));
  EXPECT_EQ(eval("prompt('name?')"), "armed answer");
  EXPECT_EQ(browser_.ok("browser.dialog.dismiss", page())["configured"], true);
  EXPECT_EQ(eval("confirm('sure?')"), false);

  // A pending dialog: a stale dialog_id is refused, the answer goes to it.
  bool answered_pending = false;
  for (int attempt = 0; attempt < 5 && !answered_pending; ++attempt) {
    TestClient agent = browser_.daemon().client("app-dialog");
    const uint64_t asked = agent.send_request("browser.eval", page({{"script", "prompt('pending?')"}}));
    std::this_thread::sleep_for(500ms);
    Json stale = browser_.call("browser.dialog.dismiss", page({{"dialog_id", "not-this-one"}}));
    if (stale.contains("result")) {
      // The dialog had not opened yet: this armed a dismissal, which answered it.
      agent.wait_response(asked, 60s);
      continue;
    }
    EXPECT_EQ(stale["error"]["message"], "Browser dialog has changed; refresh before responding");
    EXPECT_EQ(browser_.ok("browser.dialog.accept", page({{"prompt_text", "typed"}})),
              (Json{{"ok", true}, {"pending", true}, {"configured", false}}));
    auto value = agent.wait_response(asked, 60s);
    ASSERT_TRUE(value && value->contains("result")) << (value ? value->dump() : "no reply");
    EXPECT_EQ((*value)["result"]["result"], "typed");
    answered_pending = true;
  }
  EXPECT_TRUE(answered_pending);
}

TEST_F(DaemonPageVerbs, CommonPathRefusalsAndCodes) {
  // A second action waits at most 5 s for one that runs longer.
  bool refused_busy = false;
  for (int attempt = 0; attempt < 3 && !refused_busy; ++attempt) {
    TestClient slow = browser_.daemon().client("app-slow");
    const uint64_t running =
        slow.send_request("browser.eval", page({{"script", "new Promise((r) => setTimeout(() => r('slept'), 6000))"}}));
    for (int i = 0; i < 3 && !refused_busy; ++i) {
      Json reply = browser_.call("browser.is_webview_focused", page());
      refused_busy = reply.contains("error");
      if (refused_busy) {
        EXPECT_EQ(reply["error"]["message"], "Browser is busy; retry after the current action completes");
      }
    }
    auto slept = slow.wait_response(running, 60s);
    ASSERT_TRUE(slept && slept->contains("result"));
    EXPECT_EQ((*slept)["result"]["result"], "slept");
  }
  EXPECT_TRUE(refused_busy);

  // Names this host does not serve, and failures that are not a lost page.
  EXPECT_EQ(browser_.error("browser.viewport.set", page()),
            "not_supported: Remote browsers do not support browser.viewport.set yet");
  EXPECT_EQ(browser_.ok("browser.engine.use", page({{"engine", "chromium"}})),
            (Json{{"ok", true}, {"browser_id", id_}, {"requested_engine", "chromium"}}));
  EXPECT_EQ(browser_.error("browser.frame.select", page({{"selector", "@e12"}})),
            "Stale element reference; take a new snapshot");

  // 256 callers of one page; the 257th is refused while the first go on.
  const Json fresh = browser_.ok("browser.session.start", {{"url", pages_.url("/titled.html")}, {"owner_id", "x"}});
  auto caller = [&](int i) { return Json{{"browser_id", fresh["browser_id"]}, {"owner_id", "caller-" + std::to_string(i)}}; };
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(browser_.call("browser.is_webview_focused", caller(i)).contains("result")) << i;
  EXPECT_EQ(browser_.error("browser.is_webview_focused", caller(256)),
            "This page has too many automation contexts; open a new session");
  EXPECT_TRUE(browser_.call("browser.is_webview_focused", caller(0)).contains("result"));

  // The listing a reconnecting app gets holds the live sessions.
  const Json sessions = browser_.ok("session/reconnect")["browserSessions"];
  std::vector<std::string> listed;
  for (const Json& tab : sessions["tabs"]) listed.push_back(tab["browser_id"]);
  EXPECT_THAT(listed, ::testing::UnorderedElementsAre(id_, fresh["browser_id"].get<std::string>()));

  // Chromium killed: the page's verbs report the lost page with -32062.
  const pid_t host = browser_.host_pid();
  pid_t chromium = -1;
  for (pid_t pid : children_with(host, {"--remote-debugging-pipe"})) {
    for (const auto& word : cmdline_of(pid)) {
      if (word.find("--user-data-dir=") == 0 && word.find(fresh["session_id"].get<std::string>()) != std::string::npos) {
        chromium = pid;
      }
    }
  }
  ASSERT_GT(chromium, 0);
  ASSERT_EQ(::kill(chromium, SIGKILL), 0);
  std::string lost;
  EXPECT_TRUE(eventually(
      [&] {
        Json params = caller(0);
        params["script"] = "1";
        Json reply = browser_.call("browser.eval", params);
        if (!reply.contains("error")) return false;
        lost = reply["error"]["message"];
        return reply["error"]["code"] == -32062;
      },
      30s))
      << lost;
  EXPECT_THAT(lost, HasSubstr("live page state was lost"));
  // The other session still works.
  EXPECT_EQ(eval("1 + 1"), 2);
}

}  // namespace
}  // namespace qm::test
