/*
 * Checks how a JSON tunnel configuration becomes a WebSocket request, in two stages that fail
 * separately. Decoding refuses text that is not a JSON object, repeats a key or gives a known
 * field the wrong type. Building the request then judges the values for the chosen provider. The
 * table test requires each of its texts to decode, so a case without a URL shows a refusal by the
 * second stage. Host name rules are also tested directly, at their length limits.
 */
#include "stream_bridges/tunnel_configuration.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace qm::stream_bridges {
namespace {

// When url is empty, header is not looked at.
struct RequestCase {
  const char* name;
  std::string json;
  std::string url;     // empty: refused
  std::string header;  // "name: value"
};

// The rest must hold at least one member, because a comma already stands before it. It must not
// name apiKey again, since a repeated key makes the text unreadable.
std::string pavix(const std::string& rest) { return R"({"apiKey":"k1",)" + rest + "}"; }
// An e2b configuration with one member replaced (`change` is "key":value).
std::string e2b(const std::string& change) {
  Json doc = Json::parse(R"({"provider":"e2b","trafficToken":"t1","sandboxID":"sbx","domain":"example.test","port":22})");
  if (!change.empty()) {
    const Json one = Json::parse("{" + change + "}");
    // Assigning replaces the member instead of adding a second one: with "port":0 the 22 is gone
    // and the text still decodes.
    for (const auto& [key, value] : one.items()) doc[key] = value;
  }
  return doc.dump();
}

TEST(TunnelConfiguration, RequestsOfBothProviders) {
  const std::string domain = default_sandbox_domain();
  const std::string id128(128, 'a');
  // The e2b host is port, hyphen, sandbox, dot, domain, as in 22-sbx.example.test; the default
  // provider uses 22022 as its port. Line breaks in a key are refused because they would start a
  // further header line. Each limit is tried on both sides where both matter: 128 and 129
  // characters, ports 65535 and 65536.
  const RequestCase cases[] = {
      {"empty object", "{}", "", ""},
      {"default provider", pavix(R"("instanceID":"abc123")"), "wss://abc123-22022." + domain, "X-Pavix58-Key: k1"},
      {"named default provider", pavix(R"("provider":"pavix58","instanceID":"a")"), "wss://a-22022." + domain,
       "X-Pavix58-Key: k1"},
      {"128 characters", pavix(R"("instanceID":")" + id128 + "\""), "wss://" + id128 + "-22022." + domain,
       "X-Pavix58-Key: k1"},
      {"129 characters", pavix(R"("instanceID":")" + id128 + "b\""), "", ""},
      {"capital in instance", pavix(R"("instanceID":"aBc")"), "", ""},
      {"hyphen in instance", pavix(R"("instanceID":"a-b")"), "", ""},
      {"empty instance", pavix(R"("instanceID":"")"), "", ""},
      {"no api key", R"({"instanceID":"abc"})", "", ""},
      {"empty api key", R"({"instanceID":"abc","apiKey":""})", "", ""},
      {"api key with a line break", R"({"instanceID":"abc","apiKey":"k\r\nX: y"})", "", ""},
      {"api key with DEL", "{\"instanceID\":\"abc\",\"apiKey\":\"k\x7f\"}", "", ""},
      {"e2b", e2b(""), "wss://22-sbx.example.test", "e2b-traffic-access-token: t1"},
      {"E2B in capitals", R"({"provider":"E2B","trafficToken":"t","sandboxID":"s","domain":"a.b","port":22})", "", ""},
      {"port 0", e2b(R"("port":0)"), "", ""},
      {"port 65536", e2b(R"("port":65536)"), "", ""},
      {"port 65535", e2b(R"("port":65535)"), "wss://65535-sbx.example.test", "e2b-traffic-access-token: t1"},
      {"sandbox -abc", e2b(R"("sandboxID":"-abc")"), "", ""},
      {"sandbox abc-", e2b(R"("sandboxID":"abc-")"), "wss://22-abc-.example.test", "e2b-traffic-access-token: t1"},
      {"sandbox of 65", e2b(R"("sandboxID":")" + std::string(65, 'a') + "\""), "", ""},
      {"sandbox with capital", e2b(R"("sandboxID":"Abc")"), "", ""},
      {"domain localhost", e2b(R"("domain":"localhost")"), "", ""},
      {"domain a..b", e2b(R"("domain":"a..b")"), "", ""},
      {"domain -a.b", e2b(R"("domain":"-a.b")"), "", ""},
      {"domain A.b", e2b(R"("domain":"A.b")"), "", ""},
      {"domain a.b", e2b(R"("domain":"a.b")"), "wss://22-sbx.a.b", "e2b-traffic-access-token: t1"},
      {"token with a control byte", e2b(R"("trafficToken":"t\u0001")"), "", ""},
      {"no token", R"({"provider":"e2b","sandboxID":"sbx","domain":"a.b","port":22})", "", ""},
      {"unknown provider", R"({"provider":"other"})", "", ""},
      {"null counts as absent", pavix(R"("instanceID":"abc","provider":null,"port":null)"),
       "wss://abc-22022." + domain, "X-Pavix58-Key: k1"},
      {"unknown keys are ignored", pavix(R"("instanceID":"abc","extra":[1,2])"), "wss://abc-22022." + domain,
       "X-Pavix58-Key: k1"},
      {"other provider's fields ignored", pavix(R"("instanceID":"abc","domain":"NOT A HOST","port":0)"),
       "wss://abc-22022." + domain, "X-Pavix58-Key: k1"},
  };
  for (const auto& c : cases) {
    const auto config = TunnelConfiguration::decode(c.json);
    // A failure here means the text itself was refused, which no case in this table expects.
    ASSERT_TRUE(config) << c.name;
    const auto request = config->request();
    if (c.url.empty()) {
      EXPECT_FALSE(request) << c.name;
      continue;
    }
    ASSERT_TRUE(request) << c.name;
    EXPECT_EQ(request->url, c.url) << c.name;
    // ASSERT, because the next line reads the first header.
    ASSERT_EQ(request->headers.size(), 1u) << c.name;
    EXPECT_EQ(request->headers[0].first + ": " + request->headers[0].second, c.header) << c.name;
    EXPECT_EQ(request->timeout, std::chrono::seconds(120)) << c.name;
  }
}

// Types are checked even for fields the provider does not use: "port":"22" is refused with no
// provider named, while the table above accepts a port of 0 there, and null as absent.
TEST(TunnelConfiguration, UnreadableTexts) {
  for (const char* text : {"", "[]", "\"x\"", "{", R"({"provider":1})", R"({"port":"22"})", R"({"port":22.5})",
                           R"({"apiKey":true,"instanceID":"a"})", R"({"domain":{}})", R"({"a":1,"a":2})"}) {
    EXPECT_FALSE(TunnelConfiguration::decode(text)) << text;
  }
}

TEST(TunnelConfiguration, HostNames) {
  EXPECT_TRUE(TunnelConfiguration::isHostname("a.b"));
  EXPECT_TRUE(TunnelConfiguration::isHostname("x-1.example.test"));
  EXPECT_FALSE(TunnelConfiguration::isHostname("a-.b"));
  EXPECT_FALSE(TunnelConfiguration::isHostname("a.b."));
  EXPECT_FALSE(TunnelConfiguration::isHostname("a_b.c"));
  // A label may have 63 characters. At 64 the name is refused, although its total length is far
  // below the limit.
  EXPECT_FALSE(TunnelConfiguration::isHostname(std::string(64, 'a') + ".b"));
  EXPECT_TRUE(TunnelConfiguration::isHostname(std::string(63, 'a') + ".b"));
  std::string long_name;
  while (long_name.size() < 254) long_name += "abcdefghi.";
  // The loop stops at 260 bytes, and the cut to 253 leaves 25 labels of nine letters and a last
  // one, "abc". Adding an x makes a valid label "abcx", so only the total of 254 can be the reason
  // for the refusal.
  long_name.resize(253);
  // A closing dot would be refused for itself and hide the length rule; with labels of this size
  // the cut does not fall on one.
  if (long_name.back() == '.') long_name.back() = 'x';
  EXPECT_TRUE(TunnelConfiguration::isHostname(long_name));
  EXPECT_FALSE(TunnelConfiguration::isHostname(long_name + "x"));
}

}  // namespace
}  // namespace qm::stream_bridges
