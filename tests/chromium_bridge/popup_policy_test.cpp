// Popups on the engine double: the window each allowed popup gets (size,
// place, screen), the per-opener and global limits with their counts, a
// non-web target sent to the opener's prompt, aborted popups, openers that
// close first and popups closed from their window; the live count returns
// to where it started after each.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chromium_bridge/bridge/bridge_state.h"
#include "engine_fixture.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge::test {
namespace {

using ChromiumPopups = EngineTest;

Json popup_request(int opener, int popup_id, Json features = Json::object(), std::string target = "",
                   bool create = true) {
  return Json{{"op", "event"},      {"handler", "OnBeforePopup"}, {"browser", opener},
              {"popup_id", popup_id}, {"target_url", target},     {"user_gesture", true},
              {"features", features}, {"create", create}};
}

Json window_numbered(int number) {
  const Json windows = control({{"op", "windows"}});
  for (const Json& window : windows["windows"]) {
    if (window["id"] == number) return window;
  }
  return nullptr;
}

// The popup's window: the one whose content view holds the engine's view.
int window_of_popup(int popup) {
  const auto found = g_created_browsers.find(popup);
  if (found == g_created_browsers.end()) return 0;
  NSWindow* window = found->second->GetHost()->GetWindowHandle()->window();
  return window ? window->number() : 0;
}

void close_popup(int popup) {
  const auto found = g_created_browsers.find(popup);
  ASSERT_NE(found, g_created_browsers.end());
  found->second->GetHost()->CloseBrowser(true);
}

TEST_F(ChromiumPopups, SizeOriginAndScreenOfThePopupWindow) {
  struct Case {
    const char* name;
    Json screens;  // null: the default screen (0, 0, 1440, 875)
    Json features;
    std::vector<double> content;
    std::vector<double> origin;
  };
  const Json none = Json::array();
  const std::vector<Case> cases = {
      {"no size: 720 x 640, centred", nullptr, Json::object(), {720, 640}, {360, 103.5}},
      {"too small: the minimum", nullptr, {{"width", 100}, {"height", 100}}, {320, 240}, {560, 303.5}},
      {"larger than the screen: the visible size less 32", nullptr, {{"width", 5000}, {"height", 5000}},
       {1408, 843}, {16, 2}},
      {"far outside: pulled back onto the screen", nullptr,
       {{"x", 10000}, {"y", -5000}, {"width", 400}, {"height", 300}}, {400, 300}, {1040, 0}},
      {"an origin inside is kept", nullptr, {{"x", 50}, {"y", 60}, {"width", 400}, {"height", 300}}, {400, 300},
       {50, 60}},
      {"another screen's visible frame", Json::array({Json::array({100, 50, 800, 600})}),
       {{"x", 0}, {"y", 0}, {"width", 5000}}, {768, 568}, {100, 50}},
      {"no screen: (0, 0, 1280, 800)", none, {{"width", 5000}, {"height", 5000}}, {1248, 768}, {0, 0}},
  };
  int opener = 0;
  open(&opener);
  const int32_t base = g_live_browser_count.load();
  int popup_id = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control({{"op", "screens"},
             {"frames", c.screens.is_null() ? Json::array({Json::array({0, 0, 1440, 875})}) : c.screens}});
    const Json answer = event(popup_request(opener, ++popup_id, c.features));
    ASSERT_EQ(answer["result"], false) << answer;
    EXPECT_EQ(answer["no_javascript_access"], false);
    EXPECT_EQ(g_live_browser_count.load(), base + 1);
    const int popup = answer["popup"];
    turn();  // the engine's OnAfterCreated
    const Json window = window_numbered(window_of_popup(popup));
    ASSERT_TRUE(window.is_object());
    EXPECT_EQ(window["content_size"], Json(c.content));
    EXPECT_EQ(window["frame"][0], c.origin[0]);
    EXPECT_EQ(window["frame"][1], c.origin[1]);
    EXPECT_EQ(window["style"], 15);
    EXPECT_EQ(window["visible"], true);
    EXPECT_EQ(window["key"], true);
    close_popup(popup);
    turn();
    turn();
    EXPECT_FALSE(window_numbered(window_of_popup(popup)).is_object());
    EXPECT_EQ(g_live_browser_count.load(), base);
    EXPECT_TRUE(g_popup_openers.empty());
  }
}

TEST_F(ChromiumPopups, NinePopupsOfOneOpenerAndThe33rdBrowserAreRefused) {
  int opener = 0;
  open(&opener);
  const int32_t base = g_live_browser_count.load();
  std::vector<int> popups;
  for (int id = 1; id <= 8; ++id) {
    const Json answer = event(popup_request(opener, id));
    ASSERT_EQ(answer["result"], false) << id;
    popups.push_back(answer["popup"]);
  }
  // Pending ones count, and so do open ones.
  EXPECT_EQ(event(popup_request(opener, 9))["result"], true);
  EXPECT_EQ(event(popup_request(opener, 1))["result"], true);  // a key already pending
  turn();
  EXPECT_EQ(g_popup_openers.size(), 8u);
  EXPECT_TRUE(g_pending_popups.empty());
  EXPECT_EQ(event(popup_request(opener, 10))["result"], true);
  EXPECT_EQ(g_live_browser_count.load(), base + 8);
  close_popup(popups[3]);
  turn();
  turn();
  EXPECT_EQ(g_live_browser_count.load(), base + 7);
  const Json again = event(popup_request(opener, 11));
  EXPECT_EQ(again["result"], false);
  turn();
  for (const int popup : {popups[0], popups[1], popups[2], popups[4], popups[5], popups[6], popups[7],
                          again["popup"].get<int>()}) {
    close_popup(popup);
  }
  turn();
  turn();
  EXPECT_EQ(g_live_browser_count.load(), base);

  // 32 browsers counted: a further popup is refused, though its opener has none.
  while (g_live_browser_count.load() < kMaxLiveBrowsers) open();
  EXPECT_EQ(event(popup_request(opener, 12))["result"], true);
  EXPECT_EQ(g_live_browser_count.load(), kMaxLiveBrowsers);
  EXPECT_EQ(QuillmoretChromiumBrowserCreate("about:blank", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
}

TEST_F(ChromiumPopups, AbortedPopupsAndOpenersThatCloseFirstGiveTheirCountsBack) {
  int opener = 0;
  open(&opener);
  const int32_t base = g_live_browser_count.load();
  const size_t windows_before = NSWindow::all_windows().size();
  // The engine aborts an allowed popup: its key and count go, and with its
  // client its window.
  ASSERT_EQ(event(popup_request(opener, 1, Json::object(), "", false))["result"], false);
  EXPECT_EQ(g_live_browser_count.load(), base + 1);
  EXPECT_EQ(NSWindow::all_windows().size(), windows_before);
  event({{"op", "event"}, {"handler", "OnBeforePopupAborted"}, {"browser", opener}, {"popup_id", 1}});
  EXPECT_EQ(g_live_browser_count.load(), base);
  event({{"op", "event"}, {"handler", "OnBeforePopupAborted"}, {"browser", opener}, {"popup_id", 1}});
  EXPECT_EQ(g_live_browser_count.load(), base);  // not pending: nothing changes

  // Two announced popups whose opener closes before they exist.
  ASSERT_EQ(event(popup_request(opener, 2, Json::object(), "", false))["result"], false);
  ASSERT_EQ(event(popup_request(opener, 3, Json::object(), "", false))["result"], false);
  EXPECT_EQ(g_live_browser_count.load(), base + 2);
  QuillmoretChromiumBrowserClose(handles_.back());
  turn();
  turn();
  EXPECT_EQ(g_live_browser_count.load(), base - 1);
  EXPECT_TRUE(g_pending_popups.empty());
}

TEST_F(ChromiumPopups, APopupCreatedAfterItsOpenerClosedIsCountedAfreshAndClosesFromItsWindow) {
  int opener = 0;
  open(&opener);
  QuillmoretChromiumBrowserSetFocusAllowed(handles_.back(), false);
  const int32_t base = g_live_browser_count.load();
  const Json answer = event(popup_request(opener, 1));
  const int popup = answer["popup"];
  // The opener's end drops the pending key before the engine makes the popup.
  event({{"op", "event"}, {"handler", "OnBeforeClose"}, {"browser", opener}});
  EXPECT_EQ(g_live_browser_count.load(), base - 1);
  turn();
  EXPECT_EQ(g_live_browser_count.load(), base);
  EXPECT_EQ(g_popup_openers.at(popup), opener);
  const int window = window_of_popup(popup);
  // Shown without taking the keyboard while the host does not allow focus.
  EXPECT_EQ(window_numbered(window)["visible"], true);
  EXPECT_EQ(window_numbered(window)["key"], false);

  // The close button asks the engine, which closes the popup and its window.
  NSWindow::with_number(window)->perform_close();
  EXPECT_EQ(window_numbered(window)["visible"], true);  // until the engine lets it go
  EXPECT_EQ(journal_calls("CloseBrowser").back()["force"], false);
  turn();
  turn();
  EXPECT_FALSE(window_numbered(window).is_object());
  EXPECT_EQ(g_live_browser_count.load(), base - 1);
  EXPECT_TRUE(g_created_browsers.empty());
}

TEST_F(ChromiumPopups, ANonWebTargetGoesToTheOpenersPromptAndNoPopupIsMade) {
  int window = 0;
  const int opener = open_in_window(&window);
  const int32_t base = g_live_browser_count.load();
  const Json answer = event(popup_request(opener, 1, Json::object(), "mailto:someone@example.com"));
  EXPECT_EQ(answer["result"], true);
  EXPECT_FALSE(answer.contains("popup"));
  EXPECT_EQ(g_live_browser_count.load(), base);
  const Json alerts = control({{"op", "alerts"}})["alerts"];
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0]["window"], window);
  control({{"op", "respond"}, {"window", window}, {"button", 2}});
  // A javascript target is refused without a prompt.
  EXPECT_EQ(event(popup_request(opener, 2, Json::object(), "javascript:alert(1)"))["result"], true);
  EXPECT_TRUE(control({{"op", "alerts"}})["alerts"].empty());
  EXPECT_EQ(g_live_browser_count.load(), base);
}

}  // namespace
}  // namespace qm::chromium_bridge::test
