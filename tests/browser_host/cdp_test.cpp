// The pure helpers of the DevTools pipe.
#include <gtest/gtest.h>

#include "browser_host/cdp.h"
#include "browser_host/host_service.h"

namespace qm::browser {
namespace {

TEST(DescribeLaunchFailure, WordsTheLastLinesOfTheLog) {
  struct Case {
    LaunchFailure failure;
    std::string expected;
  } cases[] = {
      {{"Chromium timed out running Browser.getVersion", ""}, "Chromium timed out running Browser.getVersion"},
      {{kBrowserDisconnectedText, "one\n\n  two  \nthree\nfour\n"}, "Chrome exited while starting: two | three | four"},
      {{"Cannot start Chromium: x", "  only \n"}, "Cannot start Chromium: x. Chrome printed: only"},
      {{"m", std::string(700, 'a')}, "m. Chrome printed: " + std::string(600, 'a')},
      // Cut by characters, not bytes.
      {{"m", "\xc3\xa9" + std::string(600, 'b')}, "m. Chrome printed: " + std::string(600, 'b')},
      {{"m", std::string(599, 'b') + "\xc3\xa9"}, "m. Chrome printed: " + std::string(599, 'b') + "\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_launch_failure(c.failure), c.expected) << c.failure.log_excerpt;
}

TEST(LoneSurrogates, BecomeReplacementCharactersAndPairsStay) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"({"v":"\ud800"})", R"({"v":"\ufffd"})"},
      {R"({"v":"\udc00x"})", R"({"v":"\ufffdx"})"},
      {R"({"v":"\ud83d\ude00"})", R"({"v":"\ud83d\ude00"})"},
      {R"({"v":"\ud83d\u0041"})", R"({"v":"\ufffd\u0041"})"},
      {R"({"v":"\\ud800"})", R"({"v":"\\ud800"})"},  // an escaped backslash, then text
      {R"({"v":"\ud800)", R"({"v":"\ufffd)"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_lone_surrogate_escapes(c.in), c.out) << c.in;
}

// The block-wise check against a plain search: the pair at every offset of
// texts longer than a block, split across blocks, at the last byte, and the
// near misses (a backslash or a "u" alone, "u" before the backslash).
TEST(BackslashU, FoundWhereverAPlainSearchFindsIt) {
  for (size_t length : {0, 1, 2, 15, 16, 17, 18, 33, 70}) {
    for (std::string_view pair : {"\\u", "\\x", "u\\", "\\\\"}) {
      for (size_t at = 0; at + pair.size() <= length; ++at) {
        std::string text(length, 'a');
        text.replace(at, pair.size(), pair);
        EXPECT_EQ(has_backslash_u(text), text.find("\\u") != std::string::npos) << text;
        // The same text seen from one byte on: blocks start elsewhere.
        if (text.empty()) continue;
        EXPECT_EQ(has_backslash_u(std::string_view(text).substr(1)), text.find("\\u", 1) != std::string::npos);
      }
    }
  }
  EXPECT_FALSE(has_backslash_u(std::string(40, '\\') + "x"));
  EXPECT_TRUE(has_backslash_u(std::string(40, '\\') + "u"));
}

TEST(ScanCdpMessageId, ReadsOnlyTheTopLevelId) {
  EXPECT_EQ(scan_cdp_message_id(R"({"id":12,"result":{"x":tru}})"), 12u);
  EXPECT_EQ(scan_cdp_message_id(R"({"result":{"id":3},"id" : 4,)"), 4u);
  EXPECT_EQ(scan_cdp_message_id(R"({"method":"a","params":{"id":3}})"), std::nullopt);
  EXPECT_EQ(scan_cdp_message_id(R"({"x":"\"id\":5"})"), std::nullopt);
  EXPECT_EQ(scan_cdp_message_id(R"([{"id":1}])"), std::nullopt);
  EXPECT_EQ(scan_cdp_message_id(R"({"id":-1})"), std::nullopt);
}

TEST(BrowserHostLockPath, ReplacesTheExtension) {
  EXPECT_EQ(browser_host_lock_path("/h/browser-host.sock"), "/h/browser-host.lock");
  EXPECT_EQ(browser_host_lock_path("/h/sock"), "/h/sock.lock");
  EXPECT_EQ(browser_host_lock_path("/h/a.b.sock"), "/h/a.b.lock");
  EXPECT_EQ(browser_host_lock_path("/h/.hidden"), "/h/.hidden.lock");
}

}  // namespace
}  // namespace qm::browser
