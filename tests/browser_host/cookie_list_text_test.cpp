// browser.cookies.get written straight from Chromium's reply message against
// the same answer read through the parsed reply.
#include <gtest/gtest.h>

#include "browser_host/cookies_storage.h"

namespace qm::browser {
namespace {

// What the parsed path answers for the message, written out.
std::string parsed_answer(std::string_view message, const Json& params) {
  auto answer = cookie_list_result(cdp_reply_result(message), params);
  if (auto* failed = std::get_if<std::string>(&answer)) return "failure: " + *failed;
  return dump_json(std::get<Json>(answer));
}

std::string text_answer(std::string_view message, const Json& params) {
  auto answer = cookie_list_text(message, params);
  if (auto* failed = std::get_if<std::string>(&answer)) return "failure: " + *failed;
  return std::get<BrowserResultText>(answer).text;
}

// Cookies as Chromium lists them: its member order, a session cookie, one
// with an expiry, a partitioned one, sameSite absent, text with quotes,
// backslashes, escapes, raw and escaped non-ASCII and a surrogate pair.
const std::string kCookies =
    R"([{"name":"sid","value":"a\"b\\c","domain":"a.test","path":"/","expires":-1,"size":9,"httpOnly":true,)"
    R"("secure":false,"session":true,"sameSite":"Lax","priority":"Medium","sameParty":false,)"
    R"("sourceScheme":"NonSecure","sourcePort":80},)"
    R"({"name":"caf\u00e9","value":"caf\u00e9 \u2603 \ud83d\ude00 \u003Cb\u003E \u0001","domain":".a.test","path":"/sub",)"
    R"("expires":1797345678.123456,"size":30,"httpOnly":false,"secure":true,"session":false,"priority":"High",)"
    R"("sameParty":false,"sourceScheme":"Secure","sourcePort":443},)"
    "{\"name\":\"raw\",\"value\":\"d\xC3\xA9j\xC3\xA0 \xE2\x98\x95\",\"domain\":\"b.test\",\"path\":\"/\",\"expires\":1.7e9,"
    R"("size":0,"httpOnly":false,"secure":true,"session":false,"priority":"Low","sameParty":false,)"
    R"("sourceScheme":"Secure","sourcePort":-1,"partitionKey":{"topLevelSite":"https://top.test",)"
    R"("hasCrossSiteAncestor":false},"partitioned":true,"big":12345678901234567890,"zero":-0,"e":1E3,"n":null},)"
    R"({"name":"sid","value":"","domain":"b.test","path":"/x","expires":0.5,"size":3,"httpOnly":false,)"
    R"("secure":false,"session":false,"priority":"Medium","sameParty":false,"sourceScheme":"NonSecure",)"
    R"("sourcePort":8080,"list":[3,"\n",{"b":1,"a":2}]}])";

TEST(CookieListText, WritesWhatTheParsedReplyWrites) {
  const std::string reply = R"({"id":7,"result":{"cookies":)" + kCookies + R"(},"sessionId":"S1"})";
  const std::string spaced = " {\n\t\"id\" : 7 , \"result\" : { \"cookies\" : " + kCookies + " } } \r\n";
  const Json filters[] = {
      Json::object(),
      {{"name", "sid"}},
      {{"domain", "a.test"}},       // ".a.test" is not matched
      {{"name", "sid"}, {"domain", "b.test"}},
      {{"name", "caf\xC3\xA9"}},    // matched through its escapes
      {{"name", 5}, {"domain", nullptr}},  // not text: no filter
      {{"name", "none"}},
  };
  for (const std::string& message :
       {reply, spaced, std::string(R"({"id":1,"result":{"cookies":[]}})"),
        std::string(R"({"result":{"other":{"x":[1,2]},"cookies":[{"name":"a","value":"b"}]},"id":2})")}) {
    for (const Json& params : filters) {
      SCOPED_TRACE(message.substr(0, 40) + " " + params.dump());
      const std::string expected = parsed_answer(message, params);
      ASSERT_EQ(expected.rfind("failure", 0), std::string::npos) << expected;
      // Written by the one-pass reader, not by the fallback.
      auto written = write_cookie_list_text(message, params);
      ASSERT_TRUE(written.has_value());
      EXPECT_EQ(*written, expected);
      EXPECT_EQ(parse_json_strict(*written), parse_json_strict(expected));
    }
  }
}

TEST(CookieListText, OddRepliesGetTheParsedPathsAnswer) {
  const std::string prefix = R"({"id":3,"result":{"cookies":[)";
  const std::string cookie = R"({"name":"a","value":"b","domain":"a.test"})";
  const std::string odd[] = {
      R"({"id":3,"error":{"code":-32000,"message":"Target closed"}})",
      R"({"id":3,"error":{"code":1}})",
      R"({"id":3})",
      R"({"id":3,"result":{}})",
      R"({"id":3,"result":{"cookies":{}}})",
      R"({"id":3,"result":{"cookies":"x"}})",
      R"({"id":3,"result":null})",
      prefix + cookie + ",5,null]}}",                                       // kept as they are without a filter
      prefix + R"({"name":"a","name":"b"}]}})",                              // repeated member
      R"({"id":3,"id":3,"result":{"cookies":[]}})",
      R"({"id":3,"result":{"cookies":[],"cookies":[]}})",
      prefix + cookie + "]}",                                                // cut short
      prefix + cookie + "]}}x",                                              // trailing text
      prefix + cookie + ",]}}",
      prefix + "{\"name\":\"a\",\"value\":\"\xC3\x28\"}]}}",                 // invalid UTF-8
      prefix + "{\"n\xC3\xA9\":1}]}}",                                       // non-ASCII member name
      prefix + R"({"name":"a","value":01}]}})",
      prefix + R"({"name":"a","value":[1,}]}})",
      prefix + R"({"name":"a","value":tru}]}})",
      prefix + R"({"name":"a","value":"\x"}]}})",
      prefix + R"({"name":"a","value":1.5e999}]}})",
      R"({"id":3,"result":{"cookies":[]},"sessionId":"\q"})",
      R"([1])",
      "",
  };
  for (const std::string& message : odd) {
    for (const Json& params : {Json::object(), Json{{"name", "a"}}}) {
      SCOPED_TRACE(message + " " + params.dump());
      EXPECT_EQ(text_answer(message, params), parsed_answer(message, params));
    }
  }
}

}  // namespace
}  // namespace qm::browser
