// The viewer verbs of one page against the DevTools stand-in, which answers
// the screencast, screenshot and history commands and counts screencast
// starts and stops: attach and its limit, the frame with and without a
// screencast frame, detach, the control lease and its busy wait, and the
// sweep's pruning.
#include <signal.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "browser_host/cdp.h"
#include "browser_host/page_control.h"
#include "browser_host/page_verbs.h"
#include "browser_host/viewer/page_viewers.h"
#include "support/chromium_support.h"
#include "support/test_client.h"

namespace qm::browser {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kFake = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser/fake_chromium.py";

class ViewerVerbs : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    page_.browser = test::launch_test_chromium(dir_.path(), kFake);
    ASSERT_NE(page_.browser, nullptr);
    page_.browser_id = "b-1";
    page_.session_id = "s-1";
    page_.runtime_generation = "rt-1";
    page_.cdp_session_id = "cdp-1";
    // These fixed values come back word for word in the attach and frame answers, so the tests can
    // compare whole objects.
    live().generation = 4;
    live().url = "http://127.0.0.1/x";
    live().title = "X";
  }
  LivePageState& live() { return *page_.browser->connection->live_state; }
  PageResult call(const std::string& method, const Json& params = Json::object()) {
    return handle_browser_page_request(page_, method, params);
  }
  Json ok(const std::string& method, const Json& params = Json::object()) {
    PageResult outcome = call(method, params);
    // A refusal is recorded as a non-fatal failure with the method and its text, and the caller
    // goes on with a null value.
    if (auto* error = std::get_if<std::string>(&outcome)) {
      ADD_FAILURE() << method << ": " << *error;
      return nullptr;
    }
    return std::get<Json>(outcome);
  }
  std::string error(const std::string& method, const Json& params = Json::object()) {
    PageResult outcome = call(method, params);
    if (auto* text = std::get_if<std::string>(&outcome)) return *text;
    // An unexpected success is turned into marked text, so the comparison with the expected error
    // fails and shows what came back.
    return "(result) " + dump_json(std::get<Json>(outcome));
  }
  std::string attach() { return ok("browser.viewer.attach").value("viewer_id", ""); }
  Json counts() {
    auto reply = send_cdp_command(*page_.browser, std::nullopt, "Test.counts", Json::object(), 30);
    return std::holds_alternative<Json>(reply) ? std::get<Json>(reply) : Json(nullptr);
  }
  void age_viewer(const std::string& id, Clock::duration by) {
    std::lock_guard<std::mutex> lock(page_.page_lock);
    // Moves the last-seen time back instead of sleeping. The id must belong to an attached viewer,
    // since operator[] would add an entry for an unknown one.
    page_.viewers[id] -= by;
  }
  // A screencast frame as Chromium sends it.
  void deliver_frame(const std::string& data) {
    // Hands the message straight to the handler, so no socket or wait is involved and the next
    // frame request already finds it. The outer sessionId is the page's session from SetUp; the
    // inner one is the number the screencast protocol puts in each frame.
    handle_cdp_message(*page_.browser->connection,
                       dump_json(Json{{"method", "Page.screencastFrame"},
                                      {"sessionId", "cdp-1"},
                                      {"params", {{"data", data}, {"metadata", {{"deviceWidth", 1280}}}, {"sessionId", 1}}}}));
  }

  // Declared before page_, so it is destroyed after it and the folder outlives the page's hold on
  // the browser.
  test::TempDir dir_{"qvv"};
  BrowserPage page_;
};

TEST_F(ViewerVerbs, AttachFrameAndDetachRunTheScreencast) {
  const Json attached = ok("browser.viewer.attach");
  const std::string first = attached["viewer_id"];
  // Only the length is checked: 36 characters, as in a hyphenated UUID with 32 hex digits and 4
  // hyphens.
  EXPECT_EQ(first.size(), 36u);
  EXPECT_EQ(attached, (Json{{"browser_id", "b-1"},
                            {"viewer_id", first},
                            {"session_id", "s-1"},
                            {"generation", 4},
                            {"runtime_generation", "rt-1"},
                            {"viewport", {{"width", 1280}, {"height", 800}}}}));
  const std::string second = attach();
  EXPECT_EQ(counts(), (Json{{"Page.startScreencast", 1}})) << "one screencast for both viewers";

  // Before any screencast frame: a screenshot with sequence 0.
  const Json shot = ok("browser.viewer.frame", {{"viewer_id", first}, {"after_sequence", 0}});
  EXPECT_EQ(shot, (Json{{"data", "c2hvdA=="},
                        {"sequence", 0},
                        {"generation", 4},
                        {"mime_type", "image/jpeg"},
                        {"width", 1280},
                        {"height", 800},
                        {"browser_id", "b-1"},
                        {"session_id", "s-1"},
                        {"platform", "linux"},
                        {"url", "http://127.0.0.1/x"},
                        {"title", "X"},
                        {"is_loading", false},
                        {"can_go_back", true},
                        {"can_go_forward", true},
                        {"runtime_generation", "rt-1"},
                        {"activity", nullptr},
                        {"dialog", nullptr},
                        {"control", {{"viewer_id", nullptr}}}}));
  EXPECT_FALSE(live().latest_frame.has_value()) << "the screenshot is not kept as a frame";

  // A screencast frame, then the same one again: unchanged without data.
  deliver_frame("ZnJhbWU=");
  // The first screencast frame gets sequence 1, which leaves 0 to mean that no such frame has been
  // seen. Without after_sequence the data is sent.
  const Json framed = ok("browser.viewer.frame", {{"viewer_id", first}});
  EXPECT_EQ(framed["data"], "ZnJhbWU=");
  EXPECT_EQ(framed["sequence"], 1);
  EXPECT_EQ(framed["format"], "jpeg");
  EXPECT_EQ(framed["metadata"], (Json{{"deviceWidth", 1280}}));
  // The viewer already has sequence 1 and the latest is 1, so the data is left out. Asking again
  // after 0 brings the same frame back in full.
  const Json same = ok("browser.viewer.frame", {{"viewer_id", first}, {"after_sequence", 1}});
  EXPECT_FALSE(same.contains("data"));
  EXPECT_EQ(same["unchanged"], true);
  EXPECT_EQ(ok("browser.viewer.frame", {{"viewer_id", first}, {"after_sequence", 0}})["data"], "ZnJhbWU=");
  {
    // The live state has a lock of its own, apart from the page record's page_lock.
    std::lock_guard<std::mutex> lock(live().lock);
    live().pending_dialog = Json{{"type", "alert"}};
  }
  // The dialog is reported although no new frame has arrived since it was set.
  EXPECT_EQ(ok("browser.viewer.frame", {{"viewer_id", first}})["dialog"], (Json{{"type", "alert"}}));

  EXPECT_EQ(error("browser.viewer.frame"), "viewer_id is required");
  // An id that was never handed out gets the same answer as one that expired or was detached.
  EXPECT_EQ(error("browser.viewer.frame", {{"viewer_id", "gone"}}), "Browser viewer expired; reconnect");

  // Detaching the last viewer stops the screencast; the next attach starts it again.
  EXPECT_EQ(ok("browser.viewer.detach", {{"viewer_id", first}}), (Json{{"ok", true}}));
  // The second viewer is still watching, so no stop has been counted yet.
  EXPECT_EQ(counts(), (Json{{"Page.startScreencast", 1}}));
  EXPECT_EQ(error("browser.viewer.frame", {{"viewer_id", first}}), "Browser viewer expired; reconnect");
  EXPECT_EQ(ok("browser.viewer.detach", {{"viewer_id", second}}), (Json{{"ok", true}}));
  EXPECT_EQ(counts(), (Json{{"Page.startScreencast", 1}, {"Page.stopScreencast", 1}}));
  EXPECT_FALSE(page_.screencast_active);
  attach();
  EXPECT_EQ(counts(), (Json{{"Page.startScreencast", 2}, {"Page.stopScreencast", 1}}));
}

TEST_F(ViewerVerbs, ThirtyTwoViewersAndTheSweep) {
  std::vector<std::string> viewers;
  // Fills the page exactly to its limit, so the next attach is the first one over it.
  for (size_t i = 0; i < kMaxPageViewers; ++i) viewers.push_back(attach());
  EXPECT_EQ(error("browser.viewer.attach"), "This page already has32viewers");
  // One silent for 30 s makes room.
  age_viewer(viewers[0], kViewerIdleLimit);
  const std::string late = attach();
  EXPECT_FALSE(late.empty());

  // The sweep drops viewers gone silent with their contexts and the lease,
  // and stops the screencast once nobody watches.
  ASSERT_EQ(ok("browser.control.acquire", {{"viewer_id", late}})["viewer_id"], late);
  {
    std::lock_guard<std::mutex> lock(page_.page_lock);
    // Planted by hand under the viewer's key, since no verb in this test makes a context.
    page_.automation_contexts[viewer_context_key(late)] = {};
    for (auto& [id, seen] : page_.viewers) seen -= kViewerIdleLimit;
  }
  // Called directly rather than waited for. The block above has ended by now, so page_lock, a
  // mutex that one thread may not lock twice, is free again.
  stop_viewer_screencast(page_);
  EXPECT_TRUE(page_.viewers.empty());
  EXPECT_FALSE(page_.controller.has_value());
  EXPECT_TRUE(page_.automation_contexts.empty());
  EXPECT_FALSE(page_.screencast_active);
  EXPECT_EQ(counts()["Page.stopScreencast"], 1);
}

TEST_F(ViewerVerbs, ControlLease) {
  const std::string first = attach();
  const std::string second = attach();
  // Acquire and release share one answer, which names the holder after the call, or null when
  // nobody holds control.
  auto lease = [](const Json& holder) { return Json{{"ok", true}, {"viewer_id", holder}, {"ttl_seconds", 30}}; };
  EXPECT_EQ(ok("browser.control.acquire", {{"viewer_id", first}}), lease(first));
  EXPECT_EQ(ok("browser.control.acquire", {{"viewer_id", first}}), lease(first)) << "acquiring twice is harmless";
  EXPECT_EQ(error("browser.control.acquire", {{"viewer_id", second}}), "Another viewer controls this browser");
  // A release by someone who does not hold the lease is no error: it answers ok, changes nothing
  // and names the real holder.
  EXPECT_EQ(ok("browser.control.release", {{"viewer_id", second}}), lease(first)) << "not the second's to release";
  // Every viewer can learn from its frames who is in control, not just the holder.
  EXPECT_EQ(ok("browser.viewer.frame", {{"viewer_id", second}})["control"], (Json{{"viewer_id", first}}));
  EXPECT_EQ(error("browser.control.acquire"), "viewer_id is required");
  EXPECT_EQ(error("browser.control.acquire", {{"viewer_id", "gone"}}), "Browser viewer expired; reconnect");
  EXPECT_EQ(ok("browser.control.release", {{"viewer_id", first}}), lease(nullptr));
  EXPECT_EQ(ok("browser.control.acquire", {{"viewer_id", second}}), lease(second));

  // Detach gives control up.
  ok("browser.viewer.detach", {{"viewer_id", second}});
  EXPECT_FALSE(page_.controller.has_value());

  // Control changes only between actions.
  std::unique_lock<std::timed_mutex> acting(page_.action_lock);
  EXPECT_EQ(error("browser.control.acquire", {{"viewer_id", first}}),
            "Browser is busy; retry control after the current action");
  // Frames are served during the action.
  EXPECT_EQ(ok("browser.viewer.frame", {{"viewer_id", first}})["sequence"], 0);
}

TEST_F(ViewerVerbs, StoppedBrowser) {
  const std::string viewer = attach();
  close_chromium(*page_.browser);
  // The connection may notice the end of the browser only after close_chromium returns, so the
  // test waits for the flag before it expects the stopped text.
  ASSERT_TRUE(test::eventually([&] { return page_.browser->connection->stopped.load(); }));
  EXPECT_EQ(error("browser.viewer.frame", {{"viewer_id", viewer}}), kBrowserStoppedText);
  // Detach still lets the viewer go.
  EXPECT_EQ(ok("browser.viewer.detach", {{"viewer_id", viewer}}), (Json{{"ok", true}}));
  EXPECT_EQ(error("browser.viewer.attach"), kBrowserStoppedText);
}

}  // namespace
}  // namespace qm::browser
