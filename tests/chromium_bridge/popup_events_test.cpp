// The opener's side of popups on the engine double: events 1 to 3 to the
// host (replayed in order, at most one 3), readiness, focus and close by
// identifier, a close from the popup's window, popups of popups, popup
// DevTools through the download filter, the popup's own dialogs, and a
// shutdown with popups open.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "chromium_bridge/bridge/bridge_state.h"
#include "engine_fixture.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_jsdialog_handler.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge::test {
namespace {

// Records what the host receives. Both static functions have the signature of the bridge's
// callbacks and get the recorder back through their context pointer, so the object has to outlive
// the registration.
struct PopupEvents {
  struct Event {
    int64_t popup;
    int64_t event;
    std::string url;
    std::string title;
    bool loading;
    bool key;
  };
  std::vector<Event> events;
  std::vector<std::pair<int64_t, std::string>> messages;

  static void state(void* context, int64_t popup, int64_t event, const char* url, const char* title, bool loading,
                    bool key) {
    // Building an Event copies the C strings, so the record does not depend on how long the caller
    // keeps them.
    static_cast<PopupEvents*>(context)->events.push_back({popup, event, url, title, loading, key});
  }
  static void devtools(void* context, int64_t popup, const void* bytes, size_t length) {
    // The message comes as bytes with a length, not as a terminated string, so the length sets its
    // end.
    static_cast<PopupEvents*>(context)->messages.emplace_back(popup,
                                                              std::string(static_cast<const char*>(bytes), length));
  }
  // (popup, event) pairs since the last look.
  std::vector<std::pair<int64_t, int64_t>> take() {
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const Event& e : events) pairs.emplace_back(e.popup, e.event);
    // Empties the events but leaves messages alone; a test that reads both has to index messages
    // from the start.
    events.clear();
    return pairs;
  }
};

using Pairs = std::vector<std::pair<int64_t, int64_t>>;

class ChromiumPopupEvents : public EngineTest {
 protected:
  // A popup of `opener` made by the engine; its number.
  int popup_of(int opener, int popup_id) {
    const Json answer = event({{"op", "event"}, {"handler", "OnBeforePopup"}, {"browser", opener},
                               {"popup_id", popup_id}, {"target_url", "https://popup.example/"},
                               {"user_gesture", true}, {"features", Json::object()}});
    EXPECT_EQ(answer["result"], false) << answer;
    // The handler's answer merely permits the popup; the engine creates the browser on the
    // following turn. Tests that need a popup still pending send the event themselves.
    turn();
    return answer.value("popup", 0);
  }
  static int window_of(int browser) {
    // Gives 0 for a browser the engine no longer has, and for a view without a window.
    const auto found = g_created_browsers.find(browser);
    if (found == g_created_browsers.end()) return 0;
    NSWindow* window = found->second->GetHost()->GetWindowHandle()->window();
    return window ? window->number() : 0;
  }
  void set_callbacks(void* handle) {
    QuillmoretChromiumBrowserSetPopupCallbacks(handle, &PopupEvents::state, &popups_, &PopupEvents::devtools,
                                               &popups_);
  }
  PopupEvents popups_;
};

TEST_F(ChromiumPopupEvents, ReplayChangesAndExactlyOneCloseEvent) {
  int opener = 0;
  void* handle = open(&opener);
  // The opener is already counted, so the expectations are written as offsets from this value.
  const int32_t base = g_live_browser_count.load();
  const int first = popup_of(opener, 1);
  const int second = popup_of(opener, 2);
  EXPECT_EQ(g_live_browser_count.load(), base + 2);
  // The callbacks are set after both popups exist, so their events 1 are a replay, in the order of
  // creation.
  set_callbacks(handle);
  EXPECT_EQ(popups_.take(), (Pairs{{first, 1}, {second, 1}}));

  event({{"op", "event"}, {"handler", "OnAddressChange"}, {"browser", first}, {"main_frame", true},
         {"url", "https://popup.example/next"}});
  event({{"op", "event"}, {"handler", "OnAddressChange"}, {"browser", first}, {"main_frame", false},
         {"url", "https://frame.example/"}});
  event({{"op", "event"}, {"handler", "OnTitleChange"}, {"browser", first}, {"title", "Next"}});
  event({{"op", "event"}, {"handler", "OnTitleChange"}, {"browser", first}, {"title", ""}});
  event({{"op", "event"}, {"handler", "OnLoadingStateChange"}, {"browser", first}, {"isLoading", true}});
  // Five engine events give four reports: the address change of a subframe is left out.
  ASSERT_EQ(popups_.events.size(), 4u);
  EXPECT_EQ(popups_.events[0].url, "https://popup.example/next");
  EXPECT_EQ(popups_.events[1].title, "Next");
  EXPECT_EQ(popups_.events[2].title, "");
  EXPECT_TRUE(popups_.events[3].loading);
  EXPECT_EQ(NSWindow::with_number(window_of(first))->title(), "Next");  // an empty title leaves it
  popups_.take();

  // The host closes one: event 3 at once, nothing more after it.
  EXPECT_TRUE(QuillmoretChromiumBrowserPopupClose(handle, first));
  // A close by the host is reported within the call, before the engine has finished closing the
  // browser.
  EXPECT_EQ(popups_.take(), (Pairs{{first, 3}}));
  // From the host's side the popup is gone at once: it is not ready, and a second close fails
  // instead of giving another event 3.
  EXPECT_FALSE(QuillmoretChromiumBrowserPopupIsReady(handle, first));
  EXPECT_FALSE(QuillmoretChromiumBrowserPopupClose(handle, first));
  event({{"op", "event"}, {"handler", "OnAddressChange"}, {"browser", first}, {"main_frame", true},
         {"url", "https://popup.example/late"}});
  // Waits until the engine drops the browser, then takes one more turn, so that a late second
  // event 3 would be seen here.
  wait_for([&] { return !g_created_browsers.contains(first); });
  turn();
  EXPECT_TRUE(popups_.take().empty());
  EXPECT_EQ(g_live_browser_count.load(), base + 1);

  // The user closes the other through its window: one event 3, at the end.
  const int window = window_of(second);
  // The number is read before the close because window_of finds nothing once the browser is gone.
  // Unlike a close by the host, this one stays unreported until the engine is done.
  ASSERT_TRUE(control({{"op", "close"}, {"window", window}}).empty());
  EXPECT_TRUE(popups_.take().empty());
  wait_for([&] { return !g_created_browsers.contains(second); });
  turn();
  EXPECT_EQ(popups_.take(), (Pairs{{second, 3}}));
  EXPECT_EQ(g_live_browser_count.load(), base);
  EXPECT_TRUE(g_popup_openers.empty());
  // A second close fails by name of the window, which shows that the window itself went and not
  // just its browser.
  EXPECT_EQ(control({{"op", "close"}, {"window", window}})["error"], "There is no window " + std::to_string(window) + ".");
}

TEST_F(ChromiumPopupEvents, ReadinessFocusAndKeyChanges) {
  int opener = 0;
  void* handle = open(&opener);
  // With focus disallowed for the opener, its popup has to appear without taking the keyboard.
  QuillmoretChromiumBrowserSetFocusAllowed(handle, false);
  turn();
  const int popup = popup_of(opener, 1);
  const Json windows = control({{"op", "windows"}});
  for (const Json& window : windows["windows"]) {
    if (window["id"] == window_of(popup)) {
      EXPECT_EQ(window["visible"], true);
      EXPECT_EQ(window["key"], false);  // ordered front, not key
    }
  }
  // Identifiers that must match nothing. 2147483648 is one more than a 32-bit int holds while
  // browser numbers are ints, so it must not be narrowed into a valid one; popup + 100 is in range
  // but unknown.
  for (const int64_t id : {int64_t{0}, int64_t{-1}, int64_t{2147483648}, int64_t{popup + 100}}) {
    EXPECT_FALSE(QuillmoretChromiumBrowserPopupIsReady(handle, id)) << id;
    EXPECT_FALSE(QuillmoretChromiumBrowserPopupFocus(handle, id)) << id;
    EXPECT_FALSE(QuillmoretChromiumBrowserPopupClose(handle, id)) << id;
  }
  EXPECT_TRUE(QuillmoretChromiumBrowserPopupIsReady(handle, popup));
  set_callbacks(handle);
  // Drops the replayed event 1, so that what follows stems from the focus change.
  popups_.take();
  // Focus by the host makes it key, and the key change is reported.
  EXPECT_TRUE(QuillmoretChromiumBrowserPopupFocus(handle, popup));
  EXPECT_TRUE(NSWindow::with_number(window_of(popup))->is_key_window());
  const auto reported = popups_.events;
  ASSERT_FALSE(reported.empty());
  // Just the last event is checked, as focusing may report more than one change.
  EXPECT_EQ(reported.back().popup, popup);
  EXPECT_EQ(reported.back().event, 2);
  EXPECT_TRUE(reported.back().key);
  popups_.take();
  // Another window turning key: only the popup's resignation is reported.
  const auto other = qm::platform::Ref<NSWindow>::adopt(NSWindow::create());
  // The Ref owns this window. If closing released it as well, the reference would be given up
  // twice.
  other->set_released_when_closed(false);
  other->make_key_window();
  for (const auto& e : popups_.events) {
    EXPECT_EQ(e.popup, popup);
    EXPECT_FALSE(e.key);
  }
}

TEST_F(ChromiumPopupEvents, PopupsOfPopupsPendingChildrenAndDialogs) {
  int opener = 0;
  void* handle = open(&opener);
  const int32_t base = g_live_browser_count.load();
  set_callbacks(handle);
  const int popup = popup_of(opener, 1);
  const int grandchild = popup_of(popup, 1);
  // The record names the direct parent, not the first opener, yet the events of the grandchild
  // arrive at the first opener's callbacks.
  EXPECT_EQ(g_popup_openers.at(grandchild), popup);
  // One more asked for but not made yet.
  event({{"op", "event"}, {"handler", "OnBeforePopup"}, {"browser", popup}, {"popup_id", 2},
         {"target_url", "https://popup.example/"}, {"user_gesture", true}, {"features", Json::object()},
         {"create", false}});
  // The popup, its child and the one merely asked for: a pending popup counts as live from the
  // request on.
  EXPECT_EQ(g_live_browser_count.load(), base + 3);
  // The child's window takes the keyboard from its parent's: a change.
  EXPECT_EQ(popups_.take(), (Pairs{{popup, 1}, {popup, 2}, {grandchild, 1}}));

  // The popup's dialogs are the engine's own; the opener's are held.
  const auto dialogs_of = [](int browser) {
    return g_created_browsers.at(browser)->GetHost()->GetClient()->GetJSDialogHandler();
  };
  bool suppress = false;
  // False leaves the dialog to the engine; true, as for the opener below, means the client has
  // taken it over.
  EXPECT_FALSE(dialogs_of(popup)->OnJSDialog(nullptr, "https://popup.example/", CefJSDialogHandler::JSDIALOGTYPE_ALERT,
                                             "hi", "", nullptr, suppress));
  EXPECT_FALSE(dialogs_of(popup)->OnBeforeUnloadDialog(nullptr, "leave?", false, nullptr));
  EXPECT_TRUE(dialogs_of(opener)->OnJSDialog(nullptr, "https://a.example/", CefJSDialogHandler::JSDIALOGTYPE_ALERT,
                                             "hi", "", nullptr, suppress));

  // The popup closes: its pending child goes with it, its made child stays.
  EXPECT_TRUE(QuillmoretChromiumBrowserPopupClose(handle, popup));
  wait_for([&] { return !g_created_browsers.contains(popup); });
  // Of base + 3, the popup and its pending child are gone and the grandchild remains.
  EXPECT_EQ(g_live_browser_count.load(), base + 1);
  EXPECT_TRUE(QuillmoretChromiumBrowserPopupIsReady(handle, grandchild));
  // The pending child was never announced with an event 1, so it gets no event 3 either.
  EXPECT_EQ(popups_.take(), (Pairs{{popup, 3}}));

  // A popup closed before the engine made it leaves nothing behind.
  const Json held = event({{"op", "event"}, {"handler", "OnBeforePopup"}, {"browser", opener}, {"popup_id", 5},
                           {"target_url", "https://popup.example/"}, {"user_gesture", true},
                           {"features", Json::object()}});
  const int unborn = held["popup"];
  // The close arrives before the turn that would create the browser, so the entry has to leave
  // g_pending_popups here, and the later turn must not bring the popup to life.
  event({{"op", "event"}, {"handler", "OnBeforeClose"}, {"browser", unborn}});
  EXPECT_EQ(g_live_browser_count.load(), base + 1);
  EXPECT_TRUE(g_pending_popups.empty());
  turn();
  EXPECT_FALSE(g_created_browsers.contains(unborn));
  EXPECT_EQ(g_live_browser_count.load(), base + 1);
}

TEST_F(ChromiumPopupEvents, PopupDevToolsGoThroughTheDownloadFilterUnderThePopupsKey) {
  int opener = 0;
  void* handle = open(&opener);
  const int popup = popup_of(opener, 1);
  set_callbacks(handle);
  const std::string root = dir_.path() + "/downloads";
  ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
  const std::string command = dump_json(Json{{"id", 9},
                                             {"method", "Page.setDownloadBehavior"},
                                             {"params", {{"behavior", "allowAndName"},
                                                         {"quillmoretCaptureGeneration", "gen-1"},
                                                         {"downloadPath", root}}}});
  control({{"op", "journal"}, {"clear", true}});
  EXPECT_TRUE(QuillmoretChromiumBrowserPopupSendDevToolsMessage(handle, popup, command.data(), command.size()));
  // The filter answers this command itself: the reply carries the command's id, 9, and an empty
  // result, and nothing is sent on to the engine. It is compared as parsed JSON, so spacing and
  // key order do not matter.
  ASSERT_EQ(popups_.messages.size(), 1u);
  EXPECT_EQ(popups_.messages[0].first, popup);
  EXPECT_EQ(parse_json_strict(popups_.messages[0].second).value(), (Json{{"id", 9}, {"result", Json::object()}}));
  EXPECT_TRUE(journal_calls("SendDevToolsMessage").empty());
  // A length of 0 is refused even though the pointer is valid.
  EXPECT_FALSE(QuillmoretChromiumBrowserPopupSendDevToolsMessage(handle, popup, command.data(), 0));

  // Other commands reach the popup, and its messages come back under its key.
  const std::string plain = R"({"id":10,"method":"Runtime.enable"})";
  EXPECT_TRUE(QuillmoretChromiumBrowserPopupSendDevToolsMessage(handle, popup, plain.data(), plain.size()));
  const auto sent = journal_calls("SendDevToolsMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["browser"], popup);
  event({{"op", "event"}, {"handler", "OnDevToolsMessage"}, {"browser", popup}, {"message", R"({"id":10,"result":{}})"}});
  ASSERT_EQ(popups_.messages.size(), 2u);
  // The engine's message is handed on byte for byte, so here the text itself is compared.
  EXPECT_EQ(popups_.messages[1], (std::pair<int64_t, std::string>{popup, R"({"id":10,"result":{}})"}));
}

TEST_F(ChromiumPopupEvents, AShutdownWithPopupsOpenCompletes) {
  int opener = 0;
  open(&opener);
  popup_of(opener, 1);
  popup_of(opener, 2);
  struct Done {
    bool called = false;
    bool success = false;
  } done;
  ASSERT_TRUE(QuillmoretChromiumBeginShutdown(
      [](void* context, bool success) {
        static_cast<Done*>(context)->called = true;
        static_cast<Done*>(context)->success = success;
      },
      &done));
  ASSERT_TRUE(wait_for([&] { return done.called; }));
  EXPECT_TRUE(done.success);
  // Zero, not base: the shutdown closes the opener as well as its popups, though the test closed
  // none of them.
  EXPECT_EQ(g_live_browser_count.load(), 0);
  EXPECT_TRUE(g_popup_openers.empty());
}

}  // namespace
}  // namespace qm::chromium_bridge::test
