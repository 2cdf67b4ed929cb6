// dump_json writes exactly what the JSON library writes (compact, U+FFFD for
// invalid UTF-8), whatever the value holds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_scan.h"

namespace qm {
namespace {

template <typename J>
std::string library(const J& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(JsonDumpTest, WritesWhatTheLibraryWrites) {
  const std::string long_plain(200, 'a');
  const std::vector<Json> values = {
      Json(), Json::object(), Json::array(), Json(true), Json(false), Json(-7), Json(0), Json(INT64_MIN),
      Json(18446744073709551615u), Json(0.1), Json(-0.0), Json(3.0),
      Json(1e300), Json(""), Json(long_plain), Json(long_plain + "\""), Json(long_plain + "\\" + long_plain),
      Json(std::string("tab\there\nnew\x01\x1f\x7f")), Json("caf\xc3\xa9 \xe2\x82\xac"),
      Json(long_plain + "\xff\xfe" + long_plain), Json(std::string("a\0b", 3)),
      Json{{"z", 1}, {"a", {{"k\"ey", "v"}, {"list", {1, "two", nullptr, {{"x", Json::array()}}}}}}},
      Json{{"\xc3\xa9", "\x80"}, {"data", std::string(5000, 'Q') + "/+="}},
      Json(false), Json(0), Json(0u), Json(INT64_MIN), Json(INT64_MAX), Json(-0.0), Json(1765000000123.456),
      Json(5e-324), Json(1.7976931348623157e308), Json(1e21), Json(1e-7), Json(123456789012345680.0),
      Json(std::nan("")), Json(HUGE_VAL), Json(-HUGE_VAL), Json{{"n", {1.5, -2, 3u, nullptr, false}}},
  };
  for (const auto& v : values) EXPECT_EQ(dump_json(v), library(v)) << library(v).substr(0, 80);
  OrderedJson ordered = OrderedJson::object();
  ordered["jsonrpc"] = "2.0";
  ordered["id"] = 3;
  ordered["result"] = {{"b", 1}, {"a", long_plain}};
  EXPECT_EQ(dump_json(ordered), library(ordered));
}

// Plain runs are found a block at a time: a byte that needs the library's
// writing is seen wherever it falls within or across blocks.
TEST(JsonDumpTest, ABytePastThePlainRunIsSeenAtEveryOffset) {
  const std::string breaks[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\x7f", "\x80", "\xc3\xa9", "\xff"};
  for (size_t at = 0; at < 200; ++at) {
    for (const std::string& b : breaks) {
      const std::string text = std::string(at, 'a') + b + std::string(at % 70, 'b');
      EXPECT_FALSE(json_string_written_verbatim(text)) << at;
      ASSERT_EQ(dump_json(Json(text)), library(Json(text))) << at;
    }
    EXPECT_TRUE(json_string_written_verbatim(std::string(at, '~')));
  }
}

// The run ends at the first byte that is not plain, whatever the length and
// wherever the byte falls among the blocks, and never looks past its end.
TEST(JsonDumpTest, APlainRunEndsAtTheFirstByteThatIsNotPlain) {
  const unsigned char breaks[] = {'"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0xff};
  for (const bool del_ends_run : {false, true}) {
    for (size_t n = 0; n <= 150; ++n) {
      for (size_t at = 0; at <= n; ++at) {
        for (const unsigned char b : breaks) {
          if (b == 0x7f && !del_ends_run) continue;
          std::vector<unsigned char> text(n + 16, '"');  // past the end: bytes that would end it
          std::fill(text.begin(), text.begin() + n, '~');
          if (at < n) text[at] = b;
          ASSERT_EQ(plain_json_run(text.data(), n, del_ends_run), at) << n << " " << at << " " << int(b);
        }
      }
    }
  }
}

TEST(JsonDumpTest, RandomValuesMatchTheLibrary) {
  std::mt19937 random(11);
  auto text = [&] {
    std::string s(random() % 150, ' ');
    // Mostly printable, sometimes any byte: runs on both sides of a block.
    for (char& c : s) c = static_cast<char>(random() % 8 == 0 ? random() % 256 : 0x20 + random() % 95);
    return s;
  };
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (depth > 3 ? random() % 3 : random() % 5) {
      case 0: return Json(text());
      case 1: return Json(static_cast<int64_t>(random()) - 1000000);
      case 2: return Json(static_cast<double>(random()) / 7);
      case 3: {
        Json a = Json::array();
        for (unsigned i = random() % 4; i > 0; --i) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (unsigned i = random() % 4; i > 0; --i) o[text()] = make(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const Json v = make(0);
    ASSERT_EQ(dump_json(v), library(v)) << i;
  }
}

// The two-space form (browser state files) is the library's, byte for byte.
TEST(JsonDumpTest, PrettyTextIsTheLibrarysTwoSpaceForm) {
  auto value = parse_json_strict(
      R"({"url":"https://a.test/p?q=\"1\"","localStorage":{"b":"\u00e9\u2603 \ud83d\ude00","a":"tab\there\n","e":""},)"
      R"("sessionStorage":{},"cookies":[{"name":"sid","expires":1797345678.123456,"size":-1,"big":12345678901234567890,)"
      R"("session":true,"sameSite":null,"partitionKey":{"topLevelSite":"https://t.test","hasCrossSiteAncestor":false},)"
      R"("nested":[[],{},[1,[2,{"k":"\u0001\u007f\\"}]]],"f":1e300,"g":0.1,"h":-0.0,"i":1.0}],"extra":[null,false]})");
  ASSERT_TRUE(value.has_value());
  for (const Json& sample : {*value, Json::object(), Json::array(), Json(nullptr), Json("x"), Json(1.5), Json::array({Json::object()}),
                             Json{{"only", Json::array({1})}}}) {
    EXPECT_EQ(pretty_json_text(sample), sample.dump(2));
  }
  // Text that is not UTF-8 fails with the library's own message.
  const Json broken{{"localStorage", {{"k", std::string("a\xC3\x28")}}}};
  std::string expected, got;
  try {
    (void)broken.dump(2);
  } catch (const std::exception& e) {
    expected = e.what();
  }
  try {
    (void)pretty_json_text(broken);
  } catch (const std::exception& e) {
    got = e.what();
  }
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace qm
