// Website permission requests: the origin and permission tables, and the
// queue through the client's handlers on the engine double (limits,
// duplicates, the sheet's texts and answers, a window already showing a
// sheet, a navigation and the engine's own dismissal).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "chromium_bridge/bridge/permission_prompts.h"
#include "engine_fixture.h"

namespace qm::chromium_bridge::test {
namespace {

// An origin is a scheme of http or https, a host and perhaps a port, in lower case. A lone
// trailing slash is dropped, but a path, a query or a fragment refuses the text, even an empty one
// such as "/?" or "#". So does user information, even the empty ":@". Ports run from 1 to 65535,
// so 0 and 65536 fail. Spaces and control characters are refused, not stripped, and an IPv6 host
// loses its brackets.
TEST(ChromiumPermissionTables, CanonicalOrigins) {
  struct Case {
    const char* text;
    std::optional<std::string> origin;
  };
  for (const Case& c : {
           Case{"https://example.com", "https://example.com"},
           Case{"https://example.com/", "https://example.com"},
           Case{"HTTPS://EXAMPLE.COM:8443", "https://example.com:8443"},
           Case{"http://127.0.0.1:1", "http://127.0.0.1:1"},
           Case{"http://[::1]:8080", "http://::1:8080"},
           Case{"https://example.com:0", std::nullopt},
           Case{"https://example.com:65536", std::nullopt},
           Case{"https://example.com/path", std::nullopt},
           Case{"https://example.com?q=1", std::nullopt},
           Case{"https://example.com/?", std::nullopt},
           Case{"https://example.com#", std::nullopt},
           Case{"https://example.com#top", std::nullopt},
           Case{"https://user@example.com", std::nullopt},
           Case{"https://user:pw@example.com", std::nullopt},
           Case{"https://:@example.com", std::nullopt},
           Case{"ftp://example.com", std::nullopt},
           Case{"file:///etc/hosts", std::nullopt},
           Case{"example.com", std::nullopt},
           Case{"https://", std::nullopt},
           Case{"https://exa mple.com", std::nullopt},
           Case{"https://example.com\t", std::nullopt},
           Case{"https://example.com\x7f", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CanonicalWebOrigin(c.text), c.origin);
  }
}

// One unknown bit refuses the whole mask: 1 | 16 gives nothing although 1 alone has a name. Names
// follow the bits from low to high, whatever the order in which the mask was written, so 8 | 4
// lists the name of 4 first.
TEST(ChromiumPermissionTables, PermissionBitsAndTheirNames) {
  using Names = std::vector<std::string>;
  EXPECT_EQ(DescribeMediaPermissions(0), std::nullopt);
  EXPECT_EQ(DescribeMediaPermissions(16), std::nullopt);
  EXPECT_EQ(DescribeMediaPermissions(1 | 16), std::nullopt);
  EXPECT_EQ(DescribeMediaPermissions(3), (Names{"microphone", "camera"}));
  EXPECT_EQ(DescribeMediaPermissions(8 | 4), (Names{"system audio capture", "screen or window capture"}));
  EXPECT_EQ(DescribePromptPermissions(0), std::nullopt);
  EXPECT_EQ(DescribePromptPermissions(1u << 29), std::nullopt);
  EXPECT_EQ(DescribePromptPermissions(1u << 31), std::nullopt);
  EXPECT_EQ(DescribePromptPermissions((1u << 15) | (1u << 4)), (Names{"clipboard", "notifications"}));
  EXPECT_EQ(DescribePromptPermissions(1u << 28), (Names{"motion and orientation sensors"}));
  // (1u << 29) - 1 sets bits 0 to 28, and each has its name, hence 29. Bit 29 is the first one
  // refused above.
  EXPECT_EQ(DescribePromptPermissions((1u << 29) - 1)->size(), 29u);
}

class ChromiumPermissionPrompts : public EngineTest {
 protected:
  // The reply's "callback" is "held" while the request waits for the user; otherwise it is the
  // name of the call that answered it at once.
  static Json media(int browser, const std::string& origin, uint32_t bits) {
    return event({{"op", "event"}, {"handler", "OnRequestMediaAccessPermission"}, {"browser", browser},
                  {"requesting_origin", origin}, {"requested_permissions", bits}});
  }
  static Json prompt(int browser, uint64_t prompt_id, const std::string& origin, uint32_t bits) {
    return event({{"op", "event"}, {"handler", "OnShowPermissionPrompt"}, {"browser", browser},
                  {"prompt_id", prompt_id}, {"requesting_origin", origin}, {"requested_permissions", bits}});
  }
  static Json alerts() { return control({{"op", "alerts"}})["alerts"]; }
  // Buttons count from 1 in the order of the sheet: 1 is "Don’t Allow" and 2 is "Allow".
  static Json respond(int window, int button) { return control({{"op", "respond"}, {"window", window}, {"button", button}}); }
  // The answers the engine's callbacks got, in order, as {call, kind, value}.
  static std::vector<Json> answers() {
    std::vector<Json> found;
    const Json journal = control({{"op", "journal"}});
    for (const Json& entry : journal["calls"]) {
      const std::string kind = entry.value("callback", "");
      if (kind != "CefMediaAccessCallback" && kind != "CefPermissionPromptCallback") continue;
      Json answer{{"call", entry["call"]}, {"kind", kind}};
      // Fields are copied just when present, so a plain Cancel compares equal to an object with
      // nothing but its call and kind.
      if (entry.contains("result")) answer["result"] = entry["result"];
      if (entry.contains("allowed_permissions")) answer["allowed"] = entry["allowed_permissions"];
      found.push_back(answer);
    }
    // Reading also clears the journal, which is why some tests call answers() and ignore the
    // value: it drops what came before the step under test.
    control({{"op", "journal"}, {"clear", true}});
    return found;
  }
  static Json cancel_media() { return Json{{"call", "Cancel"}, {"kind", "CefMediaAccessCallback"}}; }
  // Result 1 is the refusal and 2 the dismissal used when a navigation takes the request away.
  static Json prompt_result(int result) {
    return Json{{"call", "Continue"}, {"kind", "CefPermissionPromptCallback"}, {"result", result}};
  }
};

TEST_F(ChromiumPermissionPrompts, TheSheetShowsTheOriginAndNamesAndAnswersAllowOrDontAllow) {
  int window = 0;
  const int browser = open_in_window(&window);
  // The mixed-case origin is there to show that the sheet prints the canonical form, and the mask
  // 3 asks for microphone and camera together.
  EXPECT_EQ(media(browser, "HTTPS://Meet.Example.COM:8443", 3)["callback"], "held");
  Json shown = alerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["window"], window);
  EXPECT_EQ(shown[0]["message"], "Website permission request");
  EXPECT_EQ(shown[0]["informative"],
            "https://meet.example.com:8443 is requesting access to:\n\n\u2022 microphone\n\u2022 camera\n\n"
            "Allow only if you trust this exact website and expect this request.");
  EXPECT_EQ(shown[0]["buttons"], Json::array({"Don\u2019t Allow", "Allow"}));
  EXPECT_EQ(journal_calls("activateIgnoringOtherApps").size(), 1u);
  // A prompt waits behind it until the first is answered.
  prompt(browser, 7, "https://meet.example.com", 1u << 15);
  // Both requests are held, but one sheet at a time is shown for the window.
  ASSERT_EQ(alerts().size(), 1u);
  answers();
  ASSERT_TRUE(respond(window, 2).empty());
  // Allow hands back the very mask that was requested, 3, not a simple yes.
  EXPECT_EQ(answers(), (std::vector<Json>{{{"call", "Continue"}, {"kind", "CefMediaAccessCallback"}, {"allowed", 3}}}));
  // The next sheet is not opened from within the answer to the last one; it needs a turn of the
  // main loop.
  turn();
  shown = alerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_NE(shown[0]["informative"].get<std::string>().find("\u2022 notifications"), std::string::npos);
  // Return presses the first button: "Don’t Allow".
  respond(window, 1);
  EXPECT_EQ(answers(), (std::vector<Json>{prompt_result(1)}));
  turn();
  EXPECT_TRUE(alerts().empty());
}

TEST_F(ChromiumPermissionPrompts, RefusalsLimitsAndDuplicatesAreAnsweredAtOnce) {
  int window = 0;
  const int browser = open_in_window(&window);
  // Unfit requests.
  for (const Json& answer : {media(browser, "https://example.com", 0), media(browser, "https://example.com", 16),
                             media(browser, "https://example.com/path", 1), media(browser, "https://u@example.com", 1),
                             media(browser, "chrome://settings", 1)}) {
    EXPECT_EQ(answer["callback"], "Cancel") << answer;
  }
  // A prompt is refused through Continue with a result, whereas a media request has a Cancel of
  // its own. That is why the two kinds differ in "callback" here.
  EXPECT_EQ(prompt(browser, 0, "https://example.com", 1)["callback"], "Continue");
  EXPECT_EQ(prompt(browser, 1, "https://example.com?", 1)["callback"], "Continue");
  EXPECT_EQ(prompt(browser, 2, "https://example.com", 1u << 29)["callback"], "Continue");
  // Five media refusals followed by three prompt refusals, in the order in which the requests were
  // made.
  std::vector<Json> refused(5, cancel_media());
  refused.insert(refused.end(), 3, prompt_result(1));
  EXPECT_EQ(answers(), refused);
  EXPECT_TRUE(alerts().empty());

  // Duplicates, then four queued of one browser and a fifth refused.
  EXPECT_EQ(media(browser, "https://a.example", 1)["callback"], "held");
  EXPECT_EQ(media(browser, "https://A.example/", 1)["callback"], "Cancel");
  EXPECT_EQ(media(browser, "https://a.example", 2)["callback"], "held");
  EXPECT_EQ(prompt(browser, 5, "https://a.example", 1)["callback"], "held");
  // For prompts the identifier decides. 5 is refused again even with another origin and mask, and
  // 6 is held although its origin and mask equal those of 5.
  EXPECT_EQ(prompt(browser, 5, "https://b.example", 2)["callback"], "Continue");
  EXPECT_EQ(prompt(browser, 6, "https://a.example", 1)["callback"], "held");
  // Two media requests and two prompts are now held, which is the limit of four for one browser;
  // both kinds count towards it.
  EXPECT_EQ(media(browser, "https://c.example", 1)["callback"], "Cancel");
  EXPECT_EQ(prompt(browser, 8, "https://c.example", 1)["callback"], "Continue");
  EXPECT_EQ(alerts().size(), 1u);
  answers();

  // A navigation ends the sheet and cancels the rest: dismiss for prompts.
  event({{"op", "event"}, {"handler", "OnBeforeBrowse"}, {"browser", browser}, {"main_frame", true},
         {"url", "https://example.org/"}});
  // The cancelled requests are answered in the order they arrived, the one on the sheet included.
  EXPECT_EQ(answers(), (std::vector<Json>{cancel_media(), cancel_media(), prompt_result(2), prompt_result(2)}));
  turn();
  EXPECT_TRUE(alerts().empty());
}

TEST_F(ChromiumPermissionPrompts, AWindowWithAnotherSheetRefusesAndADismissalCallsNothing) {
  int window = 0;
  const int browser = open_in_window(&window);
  // The external-application prompt takes the window's sheet.
  event({{"op", "event"}, {"handler", "OnBeforeBrowse"}, {"browser", browser}, {"main_frame", true},
         {"url", "mailto:someone@example.com"}, {"user_gesture", true}});
  ASSERT_EQ(alerts().size(), 1u);
  answers();
  // A sheet that does not belong to the permission queue makes the request fail at once; it is not
  // kept until the window is free.
  EXPECT_EQ(media(browser, "https://example.com", 1)["callback"], "Cancel");
  EXPECT_EQ(prompt(browser, 3, "https://example.com", 1)["callback"], "Continue");
  EXPECT_EQ(answers(), (std::vector<Json>{cancel_media(), prompt_result(1)}));
  // Answering the external-application sheet frees the window, so the requests below can be held
  // and shown.
  respond(window, 2);
  ASSERT_TRUE(alerts().empty());

  // The engine dismisses the shown prompt and a queued one: no answer, and
  // the next request is shown.
  prompt(browser, 10, "https://a.example", 1);
  prompt(browser, 11, "https://b.example", 1);
  media(browser, "https://c.example", 2);
  ASSERT_EQ(alerts().size(), 1u);
  // The queued prompt goes first, then the shown one. Had 11 stayed in the queue, the next sheet
  // would be for b.example instead of c.example.
  event({{"op", "event"}, {"handler", "OnDismissPermissionPrompt"}, {"browser", browser}, {"prompt_id", 11},
         {"result", 2}});
  event({{"op", "event"}, {"handler", "OnDismissPermissionPrompt"}, {"browser", browser}, {"prompt_id", 10},
         {"result", 2}});
  EXPECT_TRUE(alerts().empty());
  turn();
  const Json shown = alerts();
  ASSERT_EQ(shown.size(), 1u);
  // The " is" after the origin ties the match to the end of the host, so a longer name beginning
  // the same way would not pass.
  EXPECT_NE(shown[0]["informative"].get<std::string>().find("https://c.example is"), std::string::npos);
  // A dismissal comes from the engine itself, so the prompt's callback is left uncalled.
  EXPECT_TRUE(answers().empty());
  respond(window, 1);
  EXPECT_EQ(answers(), (std::vector<Json>{cancel_media()}));
}

// Two limits meet here: four requests for one browser and sixteen over all browsers, 4 × 4.
TEST_F(ChromiumPermissionPrompts, SixteenInAllAndANavigationPresentsThePopupsRequestNext) {
  int window = 0;
  const int browser = open_in_window(&window);
  std::vector<int> popups;
  // A result of false lets the engine go on and create the popup. The turn after the loop is when
  // the browsers come into being.
  for (int id = 1; id <= 4; ++id) {
    const Json answer = event({{"op", "event"}, {"handler", "OnBeforePopup"}, {"browser", browser}, {"popup_id", id},
                               {"target_url", "https://popup.example/"}, {"user_gesture", true},
                               {"features", Json::object()}});
    ASSERT_EQ(answer["result"], false);
    popups.push_back(answer["popup"]);
  }
  turn();
  // Four from each of four browsers fill the queue; the 17th goes.
  const std::vector<int> askers{browser, popups[0], popups[1], popups[2]};
  for (const int asker : askers) {
    for (int n = 0; n < 4; ++n) {
      // The origins differ by n, as a repeat would be refused. The same four origins are held
      // again for each asker, so duplicates are judged per browser.
      EXPECT_EQ(media(asker, "https://s" + std::to_string(n) + ".example", 1)["callback"], "held");
    }
  }
  EXPECT_EQ(media(popups[3], "https://late.example", 1)["callback"], "Cancel");
  EXPECT_EQ(prompt(popups[3], 99, "https://late.example", 1)["callback"], "Continue");
  answers();
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_EQ(alerts()[0]["window"], window);

  // The main frame navigates: its four are cancelled with the sheet, and
  // the first popup's first request is shown on the popup's window.
  event({{"op", "event"}, {"handler", "OnBeforeBrowse"}, {"browser", browser}, {"main_frame", true},
         {"url", "https://example.org/"}});
  // Exactly the four of the navigating browser are answered; the other twelve remain queued.
  EXPECT_EQ(answers(), std::vector<Json>(4, cancel_media()));
  EXPECT_TRUE(alerts().empty());
  turn();
  const Json shown = alerts();
  ASSERT_EQ(shown.size(), 1u);
  // The sheet moves to the window of the browser that asked, and s0 shows that the popup's
  // requests kept their order.
  EXPECT_NE(shown[0]["window"], window);
  EXPECT_NE(shown[0]["informative"].get<std::string>().find("https://s0.example is"), std::string::npos);
  // A popup's own address change cancels only its requests.
  event({{"op", "event"}, {"handler", "OnAddressChange"}, {"browser", popups[0]}, {"main_frame", true},
         {"url", "https://popup.example/next"}});
  // Of the twelve, four go here. The eight of the other two popups get no answer, which a cancel
  // of the whole queue would break.
  EXPECT_EQ(answers(), std::vector<Json>(4, cancel_media()));
}

}  // namespace
}  // namespace qm::chromium_bridge::test
