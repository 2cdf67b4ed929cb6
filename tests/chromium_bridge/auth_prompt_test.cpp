// Sign-in challenges: the validation table, and the queue through the
// client's IO-thread hook on the engine double (the sheet's texts and
// fields, answers given on the IO thread, the epoch test, duplicates and
// limits, a close while the sheet is up).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chromium_bridge/bridge/auth_prompts.h"
#include "engine_fixture.h"

namespace qm::chromium_bridge::test {
namespace {

// Each limit is tested on both sides: URL 2048, host 255, realm 1024 and scheme 64 characters, and
// port 65535. The realm may be empty and may hold spaces; host and scheme may do neither.
TEST(ChromiumAuthValidation, ChallengesFitToShow) {
  struct Case {
    // Two rows point into long_url and longest_url, so those strings have to outlive the loop.
    const char* origin_url;
    std::string host;
    int port;
    std::string realm;
    std::string scheme;
    bool valid;
  };
  const std::string long_url = "https://example.com/" + std::string(2049 - 20, 'a');
  const std::string longest_url = "https://example.com/" + std::string(2048 - 20, 'a');
  for (const Case& c : {
           Case{"https://example.com/a?b#c", "example.com", 443, "Staff area", "basic", true},
           Case{"https://example.com", "example.com", 443, "", "basic", true},
           Case{longest_url.c_str(), "example.com", 443, "r", "basic", true},
           Case{long_url.c_str(), "example.com", 443, "r", "basic", false},
           Case{"https://user@example.com/", "example.com", 443, "r", "basic", false},
           Case{"https://user:pw@example.com/", "example.com", 443, "r", "basic", false},
           Case{"ftp://example.com/", "example.com", 443, "r", "basic", false},
           Case{"https://example.com/a b", "example.com", 443, "r", "basic", false},
           Case{"https://example.com/\x01", "example.com", 443, "r", "basic", false},
           Case{"https://example.com:0/", "example.com", 443, "r", "basic", false},
           Case{"", "example.com", 443, "r", "basic", false},
           Case{"https://example.com/", "example.com", 0, "r", "basic", false},
           Case{"https://example.com/", "example.com", 65536, "r", "basic", false},
           Case{"https://example.com/", "example.com", 65535, "r", "basic", true},
           Case{"https://example.com/", std::string(256, 'h'), 443, "r", "basic", false},
           Case{"https://example.com/", std::string(255, 'h'), 443, "r", "basic", true},
           Case{"https://example.com/", "", 443, "r", "basic", false},
           Case{"https://example.com/", "exa mple", 443, "r", "basic", false},
           Case{"https://example.com/", "example.com", 443, "r", std::string(65, 's'), false},
           Case{"https://example.com/", "example.com", 443, "r", std::string(64, 's'), true},
           Case{"https://example.com/", "example.com", 443, "r", "ba sic", false},
           Case{"https://example.com/", "example.com", 443, "r", "", false},
           Case{"https://example.com/", "example.com", 443, "a\tb", "basic", false},
           Case{"https://example.com/", "example.com", 443, "a\x7f", "basic", false},
           Case{"https://example.com/", "example.com", 443, std::string(1025, 'r'), "basic", false},
           Case{"https://example.com/", "example.com", 443, std::string(1024, 'r'), "basic", true},
           Case{"https://example.com/", "example.com", 443, "bad \xff utf-8", "basic", false},
       }) {
    // The texts are shortened because some rows hold a thousand characters or more.
    SCOPED_TRACE(std::string(c.origin_url).substr(0, 40) + " " + c.host.substr(0, 20) + " " +
                 std::to_string(c.port) + " " + c.realm.substr(0, 20) + " " + c.scheme.substr(0, 20));
    EXPECT_EQ(ValidateAuthChallenge(c.origin_url, c.host, c.port, c.realm, c.scheme).has_value(), c.valid);
  }
  // The origin loses its path and gets a lower-case scheme but keeps port 8080. The bare IPv6 host
  // gains brackets, without which its last group could not be told from the port.
  const auto shown = ValidateAuthChallenge("HTTP://[::1]:8080/x", "fe80::1", 3128, "", "Digest");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->origin, "http://[::1]:8080");
  EXPECT_EQ(shown->host_port, "[fe80::1]:3128");
  EXPECT_EQ(ValidateAuthChallenge("https://Example.COM/", "a", 1, "", "b")->origin, "https://example.com");
  // The second argument decides whether a space counts as unsafe; a line break is refused even
  // when spaces are allowed.
  EXPECT_TRUE(ContainsUnsafeDisplayCharacter("a\nb", false));
  EXPECT_FALSE(ContainsUnsafeDisplayCharacter("a b", false));
  EXPECT_TRUE(ContainsUnsafeDisplayCharacter("a b", true));
}

// A test raises a challenge, gives the main thread its turn, reads or answers the sheet, and then
// collects what the engine was told. Answers reach the journal on another thread, so they have to
// be waited for.
class ChromiumAuthPrompts : public EngineTest {
 protected:
  static Json challenge(int browser, const std::string& host = "example.com", bool proxy = false,
                        const std::string& realm = "Staff area", int port = 443) {
    return event({{"op", "event"}, {"handler", "GetAuthCredentials"}, {"browser", browser},
                  {"origin_url", "https://example.com/private"}, {"isProxy", proxy}, {"host", host}, {"port", port},
                  {"realm", realm}, {"scheme", "basic"}});
  }
  static Json alerts() { return control({{"op", "alerts"}})["alerts"]; }
  // The sign-in answers the engine got, once `count` of them arrived.
  std::vector<Json> answers(size_t count) {
    // Each poll starts from an empty list because the journal returns everything since it was last
    // cleared; otherwise the same answer would be counted twice. Extra answers are returned too,
    // so a caller comparing the whole list also notices one too many.
    std::vector<Json> found;
    wait_for([&] {
      found.clear();
      const Json journal = control({{"op", "journal"}});
      for (const Json& entry : journal["calls"]) {
        if (entry.value("callback", "") == "CefAuthCallback") found.push_back(entry);
      }
      return found.size() >= count;
    });
    // Clearing lets the next call see only later answers. A test must therefore collect the
    // answers of one step before it goes on to the next.
    control({{"op", "journal"}, {"clear", true}});
    // The callback name is the same for all of them and the browser number varies by run. The
    // thread stays, so every comparison also checks that the answer was given on the IO thread.
    for (Json& entry : found) {
      entry.erase("callback");
      entry.erase("browser");
    }
    return found;
  }
  static Json cancelled() { return Json{{"call", "Cancel"}, {"thread", "io"}}; }
};

TEST_F(ChromiumAuthPrompts, SignInContinuesOnTheIOThreadAndEmptiesTheFields) {
  int window = 0;
  const int browser = open_in_window(&window);
  // The engine is told at once that the answer will come later, so its IO thread does not wait for
  // the user.
  EXPECT_EQ(challenge(browser)["callback"], "held");
  EXPECT_TRUE(alerts().empty());  // the main thread has not had its turn
  turn();
  Json shown = alerts();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["window"], window);
  EXPECT_EQ(shown[0]["message"], "Authentication required");
  EXPECT_EQ(shown[0]["informative"],
            "Server: example.com:443\nOrigin: https://example.com\nRealm: Staff area\nScheme: basic\n\n"
            "Sign in only if you trust this exact destination.");
  EXPECT_EQ(shown[0]["buttons"], Json::array({"Cancel", "Sign In"}));
  EXPECT_EQ(shown[0]["fields"],
            Json::parse(R"([{"identifier":"QuillmoretHTTPAuthUsername","placeholder":"Username","secure":false},
                            {"identifier":"QuillmoretHTTPAuthPassword","placeholder":"Password","secure":true}])"));
  // Buttons count from 1, so 2 is "Sign In". An unknown field name is an error that leaves the
  // sheet up and the challenge unanswered, which the real response below depends on.
  EXPECT_EQ(control({{"op", "respond"}, {"window", window}, {"button", 2}, {"fields", {{"Nope", "x"}}}})["error"],
            "The alert has no field Nope.");
  ASSERT_EQ(alerts().size(), 1u);
  // An empty reply means the response was accepted. The accented letter checks that text outside
  // ASCII reaches the engine unchanged.
  ASSERT_TRUE(control({{"op", "respond"}, {"window", window}, {"button", 2},
                       {"fields", {{"QuillmoretHTTPAuthUsername", "ada"}, {"QuillmoretHTTPAuthPassword", "s3cr\u00e9t"}}}})
                  .empty());
  EXPECT_EQ(answers(1), (std::vector<Json>{
                            {{"call", "Continue"}, {"username", "ada"}, {"password", "s3cr\u00e9t"}, {"thread", "io"}}}));
  EXPECT_TRUE(alerts().empty());

  // Both fields empty still sign in, with empty texts; "Cancel" cancels.
  challenge(browser);
  turn();
  control({{"op", "respond"}, {"window", window}, {"button", 2}});
  // "ada" was typed into the previous sheet, so empty texts here also show that nothing is carried
  // over from one challenge to the next.
  EXPECT_EQ(answers(1), (std::vector<Json>{{{"call", "Continue"}, {"username", ""}, {"password", ""}, {"thread", "io"}}}));
  challenge(browser);
  turn();
  // A password is typed before cancelling, to check that it does not travel with the cancellation.
  control({{"op", "respond"}, {"window", window}, {"button", 1}, {"fields", {{"QuillmoretHTTPAuthPassword", "pw"}}}});
  EXPECT_EQ(answers(1), (std::vector<Json>{cancelled()}));
}

TEST_F(ChromiumAuthPrompts, AProxyOnAnIPv6HostShowsItInBrackets) {
  int window = 0;
  const int browser = open_in_window(&window);
  challenge(browser, "2001:db8::5", true, "", 3128);
  turn();
  const Json shown = alerts();
  ASSERT_EQ(shown.size(), 1u);
  const std::string text = shown[0]["informative"];
  // The first line says "Proxy" where an ordinary server has "Server", and the address is
  // bracketed before the port.
  EXPECT_EQ(text.substr(0, text.find('\n')), "Proxy: [2001:db8::5]:3128");
  // An empty realm keeps its labelled line instead of vanishing from the text.
  EXPECT_NE(text.find("\nRealm: \n"), std::string::npos);
}

TEST_F(ChromiumAuthPrompts, RefusalsDuplicatesLimitsAndTheEpochTest) {
  int window = 0;
  const int browser = open_in_window(&window);
  // Unfit challenges never show a sheet.
  challenge(browser, "exa mple");
  challenge(browser, "example.com", false, "a\tb");
  challenge(browser, "example.com", false, "r", 0);
  turn();
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(answers(3), std::vector<Json>(3, cancelled()));

  // Raised before the main frame navigates, delivered after: cancelled.
  const uint64_t before = CurrentAuthEpoch(browser);
  challenge(browser);
  // This comes between raising the challenge and the main thread's turn. The challenge belongs to
  // the earlier epoch by the time it is delivered, and a sheet would ask for credentials over a
  // different page.
  event({{"op", "event"}, {"handler", "OnBeforeBrowse"}, {"browser", browser}, {"main_frame", true},
         {"url", "https://example.org/"}});
  turn();
  EXPECT_EQ(CurrentAuthEpoch(browser), before + 1);
  EXPECT_TRUE(alerts().empty());
  EXPECT_EQ(answers(1), (std::vector<Json>{cancelled()}));

  // The same challenge twice: the second goes, the first stays; four
  // queued and a fifth refused.
  challenge(browser, "a.example");
  challenge(browser, "a.example");
  challenge(browser, "b.example");
  challenge(browser, "c.example");
  challenge(browser, "d.example");
  challenge(browser, "e.example");
  turn();
  // Of six challenges, the second "a.example" is a duplicate and "e.example" finds four already
  // held, which makes two cancellations. The duplicate takes no place, or "d.example" would have
  // been refused as well.
  EXPECT_EQ(answers(2), std::vector<Json>(2, cancelled()));
  // Only one sheet is up at a time, for the oldest challenge; b, c and d wait behind it.
  ASSERT_EQ(alerts().size(), 1u);
  EXPECT_NE(alerts()[0]["informative"].get<std::string>().find("Server: a.example:443"), std::string::npos);

  // A permission request on the window with the sheet is refused at once.
  EXPECT_EQ(event({{"op", "event"}, {"handler", "OnRequestMediaAccessPermission"}, {"browser", browser},
                   {"requesting_origin", "https://example.com"}, {"requested_permissions", 1}})["callback"],
            "Cancel");

  // Closing the browser ends the sheet and cancels every challenge; the
  // epoch rises.
  const uint64_t epoch = CurrentAuthEpoch(browser);
  // The close is called while the sheet is still up, so the sheet has to be taken down without any
  // button being pressed.
  QuillmoretChromiumBrowserClose(handles_.back());
  EXPECT_TRUE(alerts().empty());
  // Only a rise is required here, not a rise of exactly one as after the navigation.
  EXPECT_GT(CurrentAuthEpoch(browser), epoch);
  // The four are "a.example", whose sheet was showing, and the three queued behind it. None of
  // them may move up and open a sheet of its own.
  EXPECT_EQ(answers(4), std::vector<Json>(4, cancelled()));
}

}  // namespace
}  // namespace qm::chromium_bridge::test
