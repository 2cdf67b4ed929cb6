// The external-application prompt through the client's handlers on the
// engine double: which links are offered, the limits (a user gesture, 4096
// bytes, one per browser and per window, 16 at once), the alert's texts, the
// answer reaching the workspace, and withdrawal by a navigation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chromium_bridge/bridge/bridge_state.h"
#include "engine_fixture.h"
#include "platform/ns_alert.h"
#include "platform/ns_window.h"

namespace qm::chromium_bridge::test {
namespace {

using ChromiumExternalPrompts = EngineTest;

// Plays a main-frame navigation to the client's handler. The answer's `result` is what the handler
// returned: true cancels the navigation, false lets the engine load it. True does not tell whether
// a prompt came up, so the tests read alerts() as well.
Json navigate(int browser, const std::string& url, bool gesture = true) {
  return control({{"op", "event"}, {"handler", "OnBeforeBrowse"}, {"browser", browser}, {"main_frame", true},
                  {"url", url}, {"user_gesture", gesture}});
}

Json alerts() {
  const Json answer = control({{"op", "alerts"}});
  return answer["alerts"];
}

// Addresses handed to the workspace, in call order. The journal is emptied when the fixture starts
// the engine, so a test sees its own calls alone.
std::vector<std::string> opened() {
  std::vector<std::string> urls;
  for (const Json& call : journal_calls("openURL")) urls.push_back(call["url"]);
  return urls;
}

// The expected text. `site` is a host, or "This website" when the page's address yields none.
std::string informative(const std::string& site, const std::string& scheme) {
  return site + " wants to open a \u201C" + scheme + "\u201D link. Continue only if you trust this site.";
}

TEST_F(ChromiumExternalPrompts, TheSchemeDecidesWhetherALinkIsOffered) {
  int window = 0;
  const int browser = open_in_window(&window);
  struct Case {
    const char* url;
    bool blocked;
    const char* prompt_scheme;  // null: no prompt
  };
  // Three outcomes are covered: not blocked, where the engine loads the address itself (https,
  // file); blocked without a word (engine-internal schemes, javascript, text without a scheme);
  // and blocked with a prompt. "MAILTO:" is expected as "mailto", so the scheme is shown in lower
  // case.
  for (const Case& c : {Case{"mailto:someone@example.com", true, "mailto"}, Case{"MAILTO:a@example.com", true, "mailto"},
                        Case{"slack://open?team=T1", true, "slack"}, Case{"https://example.com/", false, nullptr},
                        Case{"file:///etc/hosts", false, nullptr}, Case{"about:srcdoc", true, nullptr},
                        Case{"filesystem:https://example.com/temporary/a", true, nullptr},
                        Case{"javascript:alert(1)", true, nullptr}, Case{"view-source:https://example.com/", true, nullptr},
                        Case{"chrome://settings", true, nullptr}, Case{"chrome-extension://abc/x", true, nullptr},
                        Case{"devtools://devtools/bundled/inspector.html", true, nullptr},
                        Case{"ftp://example.com/a", true, "ftp"}, Case{"not a link", true, nullptr}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(navigate(browser, c.url)["result"], c.blocked);
    const Json shown = alerts();
    if (!c.prompt_scheme) {
      EXPECT_TRUE(shown.empty()) << shown;
      continue;
    }
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["window"], window);
    EXPECT_EQ(shown[0]["message"], "Open an external application?");
    EXPECT_EQ(shown[0]["informative"], informative("This website", c.prompt_scheme));  // about:blank has no host
    EXPECT_EQ(shown[0]["buttons"], Json::array({"Open Application", "Cancel"}));
    // Buttons count from 1 in the order listed, so 2 is Cancel. The prompt has to be answered
    // before the next case, because a browser with a prompt up has its further links dropped.
    control({{"op", "respond"}, {"window", window}, {"button", 2}});
    EXPECT_TRUE(alerts().empty());
  }
  // All the prompts were cancelled, so no link may have left, and no pending entry may remain to
  // block a later one.
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(g_pending_external_protocols.empty());
}

TEST_F(ChromiumExternalPrompts, OpenApplicationHandsTheLinkToTheWorkspaceWithTheSitesHost) {
  int window = 0;
  const int browser = open_in_window(&window);
  // Gives the browser a page address whose host the prompt can name; the port, path and query must
  // not show up in the text.
  control({{"op", "event"}, {"handler", "OnAddressChange"}, {"browser", browser}, {"main_frame", true},
           {"url", "https://docs.example.com:8443/page?q=1"}});
  // Without a user gesture nothing is asked.
  EXPECT_EQ(navigate(browser, "mailto:someone@example.com", false)["result"], true);
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(navigate(browser, "mailto:someone@example.com")["result"], true);
  // A second link of the same browser while its prompt is up is dropped.
  EXPECT_EQ(navigate(browser, "slack://open")["result"], true);
  const Json shown = alerts();
  // The one alert names mailto, so the first link keeps its place and slack does not replace it.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["informative"], informative("docs.example.com", "mailto"));
  // The control answers with an error when there is no alert to respond to; its absence shows that
  // the click landed.
  EXPECT_FALSE(control({{"op", "respond"}, {"window", window}, {"button", 1}}).contains("error"));
  EXPECT_EQ(opened(), std::vector<std::string>{"mailto:someone@example.com"});
  EXPECT_TRUE(g_pending_external_protocols.empty());
  // An answer the user gives twice reaches nothing more.
  EXPECT_TRUE(control({{"op", "respond"}, {"window", window}, {"button", 1}}).contains("error"));
  EXPECT_EQ(opened().size(), 1u);
}

TEST_F(ChromiumExternalPrompts, TheSiteNamedIsTheHostOfTheMainFramesAddress) {
  int window = 0;
  const int browser = open_in_window(&window);
  struct Case {
    const char* address;
    const char* site;
  };
  // User name, password, port, path and the brackets of an IPv6 address are dropped, while the
  // host's letter case is kept. Addresses without a host, with a space in the host, or empty fall
  // back to the general wording.
  for (const Case& c : {Case{"https://user:pw@Shop.Example.com:8443/cart?x=1#top", "Shop.Example.com"},
                        Case{"http://[2001:db8::1]:8080/", "2001:db8::1"}, Case{"http://127.0.0.1/", "127.0.0.1"},
                        Case{"data:text/html,hello", "This website"}, Case{"file:///Users/me/a.html", "This website"},
                        Case{"https://exa mple.com/", "This website"}, Case{"", "This website"}}) {
    SCOPED_TRACE(c.address);
    // One browser serves all the cases, so each new address must replace the one before; a
    // leftover host would show in the "This website" cases.
    control({{"op", "event"}, {"handler", "OnAddressChange"}, {"browser", browser}, {"main_frame", true},
             {"url", c.address}});
    navigate(browser, "mailto:someone@example.com");
    const Json shown = alerts();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["informative"], informative(c.site, "mailto"));
    control({{"op", "respond"}, {"window", window}, {"button", 2}});
  }
}

TEST_F(ChromiumExternalPrompts, LinksOfUpTo4096BytesAreOffered) {
  int window = 0;
  const int browser = open_in_window(&window);
  const std::string prefix = "mailto:";
  // "mailto:" has 7 bytes, so 4090 letters make 4097, one too many. Below, 4089 letters make
  // exactly 4096, which is still offered.
  EXPECT_EQ(navigate(browser, prefix + std::string(4097 - prefix.size(), 'a'))["result"], true);
  EXPECT_TRUE(alerts().empty());
  const std::string longest = prefix + std::string(4096 - prefix.size(), 'a');
  navigate(browser, longest);
  ASSERT_EQ(alerts().size(), 1u);
  control({{"op", "respond"}, {"window", window}, {"button", 1}});
  // The whole link arrives, so nothing was cut off at the limit.
  EXPECT_EQ(opened(), std::vector<std::string>{longest});
}

TEST_F(ChromiumExternalPrompts, AMainFrameNavigationOrTheBrowsersEndWithdrawsThePrompt) {
  int window = 0;
  const int browser = open_in_window(&window);
  navigate(browser, "mailto:someone@example.com");
  ASSERT_EQ(alerts().size(), 1u);
  // The https address is allowed to load, and that same call must take the prompt down: the alert
  // is gone and the window has no sheet attached.
  EXPECT_EQ(navigate(browser, "https://example.com/")["result"], false);
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(NSWindow::with_number(window)->attached_sheet(), nullptr);
  // A sub-frame navigation leaves it alone.
  navigate(browser, "mailto:someone@example.com");
  // Sent by hand because navigate() reports the main frame.
  control({{"op", "event"}, {"handler", "OnBeforeBrowse"}, {"browser", browser}, {"main_frame", false},
           {"url", "https://ads.example.com/"}, {"user_gesture", true}});
  EXPECT_EQ(alerts().size(), 1u);
  // No main loop turn follows, so the prompt must be withdrawn within the close call. The handle
  // stays in handles_, where TearDown closes it again and releases it.
  QuillmoretChromiumBrowserClose(handles_.back());
  EXPECT_TRUE(alerts().empty());
  EXPECT_TRUE(g_pending_external_protocols.empty());
  EXPECT_TRUE(opened().empty());
}

TEST_F(ChromiumExternalPrompts, OneSheetPerWindowAndSixteenPromptsAtOnce) {
  // Two browsers in one window: the second one's link is dropped.
  int first = 0, second = 0;
  open(&first);
  open(&second);
  NSView* views[2] = {QuillmoretChromiumBrowserCopyView(handles_[0]), QuillmoretChromiumBrowserCopyView(handles_[1])};
  qm::platform::Ref<NSWindow> shared = qm::platform::Ref<NSWindow>::adopt(
      NSWindow::create(NSMakeRect(0, 0, 1600, 600), NSWindowStyleMaskTitled, NSBackingStoreBuffered, false));
  for (NSView* view : views) {
    // The content view keeps its own reference, so the one that came with the copied view is given
    // back here.
    shared->content_view()->add_subview(view);
    view->release();
  }
  navigate(first, "mailto:a@example.com");
  navigate(second, "mailto:b@example.com");
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]["window"], shared->number());
  control({{"op", "respond"}, {"window", shared->number()}, {"button", 2}});

  // A window that shows another sheet gets no prompt.
  const qm::platform::Ref<NSAlert> other = qm::platform::Ref<NSAlert>::adopt(NSAlert::create());
  other->set_message_text("Another question");
  other->add_button_with_title("OK");
  bool other_answered = false;
  // The handler writes to a local by reference, so this sheet has to be answered before the test
  // ends.
  other->begin_sheet_modal_for_window(shared.get(), [&](NSModalResponse) { other_answered = true; });
  navigate(first, "mailto:a@example.com");
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]["message"], "Another question");
  // The dropped link leaves no pending entry behind; it is not queued until the other sheet
  // closes.
  EXPECT_TRUE(g_pending_external_protocols.empty());
  control({{"op", "respond"}, {"window", shared->number()}, {"button", 1}});
  EXPECT_TRUE(other_answered);

  // Sixteen browsers of their own windows ask; the seventeenth is dropped.
  std::vector<int> browsers;
  // A window for each browser keeps the one-per-window limit out of play. The earlier prompts are
  // all finished, so the count starts at zero and the last of the 17 browsers is the one over the
  // limit.
  for (int i = 0; i < 17; ++i) browsers.push_back(open_in_window());
  for (const int browser : browsers) navigate(browser, "mailto:c@example.com");
  EXPECT_EQ(alerts().size(), 16u);
  EXPECT_EQ(g_pending_external_protocols.size(), 16u);
  EXPECT_FALSE(g_pending_external_protocols.contains(browsers.back()));
  // Takes the two browser views out before `shared` gives up the window; the browsers themselves
  // last until TearDown.
  shared->content_view()->set_subviews({});
}

}  // namespace
}  // namespace qm::chromium_bridge::test
