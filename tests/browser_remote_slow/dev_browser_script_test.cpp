// `dev browser` end to end: the built program as `dev`, its staged script,
// the browser forwarder, the daemon and Debian's Chromium on a loopback page.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser_remote_slow/daemon_browser.h"
#include "support/fake_daemon.h"

namespace qm::test {
namespace {

// Each test gets a page server, a daemon with its browser, and a folder holding a link named
// `dev`. dev() runs the program through that link and returns the raw result; ok() builds on it
// for commands that must succeed and print JSON.
class DevBrowserEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(browser_.daemon().ready());
    // CI runs as root: Chromium starts there only without its sandbox.
    browser_.ok("browser.policy.set", {{"unsandboxed_fallback", true}});
    ASSERT_EQ(::symlink(binary_path().c_str(), links_.file("dev").c_str()), 0);
  }

  // The two words put in front make {"ping"} run as `<links>/dev browser ping`. The environment
  // points the program at this test's own daemon socket and gives it a session id, so successive
  // runs work on the same current tab.
  ProgramRun dev(std::vector<std::string> words) {
    words.insert(words.begin(), {links_.file("dev"), "browser"});
    return run_program_once(words,
                            test_environment(browser_.daemon().home(),
                                             {"QUILLMORET_SOCKET_PATH=" + browser_.daemon().socket_path(),
                                              "QUILLMORET_SESSION_ID=e2e-session"}),
                            "", std::chrono::seconds(150));
  }
  // The checks are EXPECT and ADD_FAILURE because GoogleTest's ASSERT macros return without a
  // value and do not compile here. Output that is not JSON gives an empty object, so callers that
  // use value() get their default instead of an exception.
  Json ok(const std::vector<std::string>& words) {
    auto r = dev(words);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(words) << ": " << r.err;
    auto parsed = parse_json_strict(r.out);
    if (!parsed) {
      ADD_FAILURE() << ::testing::PrintToString(words) << " printed " << r.out;
      return Json::object();
    }
    return *parsed;
  }

  // Members are destroyed in reverse order, so the page server outlives the browser that loads
  // from it.
  LoopbackHttpServer pages_{kPages};
  DaemonBrowser browser_;
  TempDir links_{"qmdl"};
};

TEST_F(DevBrowserEndToEnd, AWorkflowOnOnePage) {
  const Json opened = ok({"open", pages_.url("/dev-browser.html")});
  const std::string first = opened.value("browser_id", "");
  ASSERT_FALSE(first.empty()) << opened.dump();
  ok({"wait", "load", "--timeout", "60000"});

  const Json snapshot = ok({"snapshot"});
  EXPECT_EQ(snapshot["browser_id"], first);
  EXPECT_EQ(snapshot["title"], "Dev browser page");
  EXPECT_EQ(snapshot["refs"]["@e1"]["name"], "Go") << snapshot.dump();
  EXPECT_EQ(snapshot["refs"]["@e2"]["role"], "textbox") << snapshot.dump();

  // @e1 and @e2 are the references handed out by the snapshot above, so these two commands depend
  // on it.
  ok({"click", "@e1", "--intent", "Pressing Go"});
  // The quotes and the tab must come through the command line and the script unchanged; the eval
  // below reads them back from the field.
  ok({"fill", "@e2", "Ada \"Countess\"\tLovelace"});
  EXPECT_EQ(ok({"get", "text", "#out"}).value("text", ""), "clicked");
  EXPECT_EQ(ok({"eval", "document.getElementById('name').value"})["result"], "Ada \"Countess\"\tLovelace");

  const std::string shot = links_.file("page.png");
  auto r = dev({"screenshot", "-o", shot});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, shot + "\n");
  // The explicit length 8 builds the whole PNG signature.
  EXPECT_EQ(slurp(shot).substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

  // Only tab new makes an extra tab; the current one was the first.
  const Json made = ok({"tab", "new"});
  const std::string second = made.value("browser_id", "");
  ASSERT_FALSE(second.empty()) << made.dump();
  EXPECT_NE(second, first);
  const std::string listing = ok({"tab", "list"}).dump();
  EXPECT_NE(listing.find(first), std::string::npos) << listing;
  EXPECT_NE(listing.find(second), std::string::npos) << listing;
  ok({"done"});

  // The forwarder takes only browser methods.
  auto ping = dev({"ping"});
  EXPECT_NE(ping.status, 0);
  EXPECT_NE(ping.err.find("Only browser.* methods are accepted by the browser transport"), std::string::npos)
      << ping.err;
}

}  // namespace
}  // namespace qm::test
