// The download and navigation filters as the engine meets them through the
// client's handlers, and authentication challenges leaving the IO thread.
#include <gtest/gtest.h>

#include <string>

#include "chromium_bridge/bridge/bridge_state.h"
#include "engine_fixture.h"

namespace qm::chromium_bridge::test {
namespace {

using ChromiumNavigationPolicy = EngineTest;

TEST_F(ChromiumNavigationPolicy, DownloadsOnlyFromWebSchemes) {
  int browser = 0;
  open(&browser);
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {Case{"http://example.com/a.zip", true}, Case{"HTTPS://example.com/a.zip", true},
                        Case{"blob:https://example.com/0d2f", true}, Case{"data:application/zip;base64,UEsD", true},
                        Case{"file:///etc/hosts", false}, Case{"ftp://example.com/a.zip", false},
                        Case{"javascript:alert(1)", false}, Case{"filesystem:https://example.com/t/a", false},
                        Case{"about:blank", false}, Case{"not a url", false}, Case{"", false}}) {
    const Json answer = control({{"op", "event"}, {"handler", "CanDownload"}, {"browser", browser}, {"url", c.url},
                                 {"request_method", "POST"}});
    EXPECT_EQ(answer["result"], c.allowed) << c.url;
  }
}

// A result of true cancels the navigation. about:blank passes as an exact text, so about:blank#x
// is blocked. A request without a frame is judged like a main-frame one, while a subframe passes
// whatever its URL, even with no request at all. An empty URL is let through for a tab opening.
TEST_F(ChromiumNavigationPolicy, TopLevelNavigationsAndTabOpenings) {
  int browser = 0;
  open(&browser);
  struct Case {
    const char* handler;
    Json main_frame;  // null: no frame
    Json url;         // null: no request
    bool blocked;
  };
  for (const Case& c : {Case{"OnBeforeBrowse", true, "https://example.com/", false},
                        Case{"OnBeforeBrowse", true, "file:///Users/me/page.html", false},
                        Case{"OnBeforeBrowse", true, "about:blank", false},
                        Case{"OnBeforeBrowse", true, "about:blank#x", true},
                        Case{"OnBeforeBrowse", true, "javascript:alert(1)", true},
                        Case{"OnBeforeBrowse", nullptr, "mailto:a@example.com", true},
                        Case{"OnBeforeBrowse", true, nullptr, true},
                        Case{"OnBeforeBrowse", false, "javascript:alert(1)", false},
                        Case{"OnBeforeBrowse", false, nullptr, false},
                        Case{"OnOpenURLFromTab", true, "https://example.com/", false},
                        Case{"OnOpenURLFromTab", true, "", false},
                        Case{"OnOpenURLFromTab", true, "chrome://settings", true},
                        Case{"OnOpenURLFromTab", true, "mailto:a@example.com", true}}) {
    Json request{{"op", "event"}, {"handler", c.handler}, {"browser", browser}, {"user_gesture", false}};
    if (!c.main_frame.is_null()) request["main_frame"] = c.main_frame;
    // The two handlers take the URL under different keys. c.handler is a char pointer, so the
    // std::string makes this a comparison of text instead of addresses.
    if (!c.url.is_null()) request[c.handler == std::string("OnBeforeBrowse") ? "url" : "target_url"] = c.url;
    EXPECT_EQ(control(request)["result"], c.blocked) << request;
  }
}

// The handler's true means that the answer comes later: the challenge moves from the IO thread to
// the main thread, is decided there, and its callback is called back on the IO thread.
TEST_F(ChromiumNavigationPolicy, AuthenticationChallengesAreHandedOnOrRefused) {
  int browser = 0;
  open(&browser);
  const Json challenge{{"op", "event"},     {"handler", "GetAuthCredentials"},
                       {"browser", browser}, {"origin_url", "https://intranet.example.com/"},
                       {"isProxy", false},   {"host", "intranet.example.com"},
                       {"port", 443},        {"realm", "Staff"},
                       {"scheme", "basic"}};
  // Without a callback the engine cancels it itself.
  Json without = challenge;
  without["callback"] = false;
  EXPECT_EQ(control(without)["result"], false);

  // Handed on, and refused from the main thread (the browser has no window
  // for a sheet): answered on the IO thread, exactly once.
  const Json handed = control(challenge);
  EXPECT_EQ(handed["result"], true);
  EXPECT_EQ(handed["callback"], "held");
  // Nothing may be answered before the main thread has had its turn; the handler has so far just
  // passed the challenge on.
  EXPECT_TRUE(journal_calls("Cancel").empty());
  turn();
  // The cancel travels to another thread after the turn, so it has to be waited for.
  EXPECT_TRUE(wait_for([] { return !journal_calls("Cancel").empty(); }));
  EXPECT_EQ(journal_calls("Cancel").size(), 1u);
  EXPECT_EQ(journal_calls("Cancel")[0]["thread"], "io");

  // A challenge whose browser object is gone by then is cancelled.
  control({{"op", "journal"}, {"clear", true}});
  EXPECT_EQ(control(challenge)["result"], true);
  // Close and release come before the main thread takes up the challenge, so it finds no browser
  // object. The released handle also leaves handles_, so nothing reaches it through that list
  // afterwards.
  QuillmoretChromiumBrowserClose(handles_.back());
  QuillmoretChromiumBrowserRelease(handles_.back());
  handles_.pop_back();
  EXPECT_TRUE(wait_for([] { return !journal_calls("Cancel").empty(); }));
  // One more turn gives a second answer the chance to appear before the count is checked.
  turn();
  EXPECT_EQ(journal_calls("Cancel").size(), 1u);
  EXPECT_EQ(journal_calls("Continue").size(), 0u);
}

}  // namespace
}  // namespace qm::chromium_bridge::test
