// The quick reader accepts only what the library accepts, with the same
// value to the type; it takes the common texts, and the strict parser's
// answers (errors included) stay what they were.
#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_fast.h"

namespace qm {
namespace {

// Equal values of equal types: the library's == calls 1 and 1u and 1.0 equal.
template <typename J>
bool same(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.template get<double>(), y = b.template get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    auto i = a.begin();
    auto j = b.begin();
    for (; i != a.end(); ++i, ++j) {
      if (a.is_object() && i.key() != j.key()) return false;
      if (!same(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

// The library's own reading, without the strict layer.
template <typename J>
std::optional<J> library(std::string_view text) {
  J v = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

// What the quick reader accepts, the library reads to the same value.
void expect_agrees(std::string_view text) {
  if (auto quick = read_json_fast(text)) {
    auto reference = library<Json>(text);
    ASSERT_TRUE(reference) << text.substr(0, 120);
    EXPECT_TRUE(same(*quick, *reference)) << text.substr(0, 120) << " -> " << quick->dump();
  }
  if (auto quick = read_ordered_json_fast(text)) {
    auto reference = library<OrderedJson>(text);
    ASSERT_TRUE(reference) << text.substr(0, 120);
    EXPECT_TRUE(same(*quick, *reference)) << text.substr(0, 120);
  }
}

// Texts the quick reader takes.
std::vector<std::string> common_texts() {
  return {
      "0", "-0", "7", "-7", "18446744073709551615", "-9223372036854775808", "9223372036854775808",
      "0.5", "-0.0", "1e5", "1E+2", "2.5e-3", "123456789.123456789e10", "5e-324", "1.7976931348623157e308",
      "true", "false", "null", "\"\"", "\" spaced \"", " \t\r\n[ 1 , 2 ]\n",
      R"("esc \" \\ \/ \b \f \n \r \t")", R"("\u0000\u001f\u00e9\u20ac\uD83D\uDE00")", R"("\uFFFF\uE000")",
      "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf \xed\x9f\xbf \xee\x80\x80\"",
      "\"\x7f\"", R"({"b":1,"a":[true,false,null,{"c":"d"}],"":{}})", "[[],{},[[]]]",
      R"({"jsonrpc":"2.0","id":1,"method":"terminal/write","params":{"terminalId":"t","data":"aGk="}})",
  };
}

TEST(JsonFastTest, TakesTheCommonTextsWithTheLibrarysValues) {
  const std::vector<std::string> texts = common_texts();
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(read_json_fast(t)) << t;
    ASSERT_TRUE(read_ordered_json_fast(t)) << t;
    expect_agrees(t);
  }
  // Member order is kept where the record type keeps it.
  EXPECT_EQ(read_ordered_json_fast(R"({"z":1,"a":2,"m":3})")->dump(), R"({"z":1,"a":2,"m":3})");
  EXPECT_EQ(read_json_fast(R"({"z":1,"a":2,"m":3})")->dump(), R"({"a":2,"m":3,"z":1})");
}

// Texts the quick reader leaves to the strict parser.
std::vector<std::string> declined_texts() {
  const std::string deep = std::string(513, '[') + std::string(513, ']');
  return {
      "", " ", "{", "[1,]", "[1 2]", "{\"a\" 1}", "{\"a\":1,}", "{,}", "{1:2}", "tru", "nul", "truex",
      "01", "-", "+1", "1.", ".5", "1e", "1e+", "0x10", "1x", "- 1", "NaN", "Infinity", "1e400", "-1e400",
      "18446744073709551616", "-9223372036854775809", "\"open", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"",
      "\"\\uD800\"", "\"\\uDC00\"", "\"\\uD800\\u0041\"", "\"\\uD800x\"", "\"tab\there\"", "\"\x01\"",
      "\"\x80\"", "\"\xc0\xaf\"", "\"\xc1\xbf\"", "\"\xe0\x80\xaf\"", "\"\xed\xa0\x80\"", "\"\xf0\x80\x80\xaf\"",
      "\"\xf4\x90\x80\x80\"", "\"\xf5\x80\x80\x80\"", "\"\xff\"", "\"\xe2\x82\"", "\"\xc3\"",
      "{\"a\":1,\"a\":2}", "[{\"k\":{\"x\":1,\"x\":1}}]", "{\"b\":1,\"a\":2,\"b\":3}", "{\"a\":1,\"c\":2,\"a\":3}", "\xef\xbb\xbf{}", std::string("1\0", 2), "1 2", deep,
  };
}

TEST(JsonFastTest, DeclinesWhatItLeavesToTheStrictParser) {
  const std::string deep_ok = std::string(512, '[') + std::string(512, ']');
  const std::vector<std::string> texts = declined_texts();
  for (const auto& t : texts) {
    EXPECT_FALSE(read_json_fast(t)) << t;
    EXPECT_FALSE(read_ordered_json_fast(t)) << t;
  }
  EXPECT_TRUE(read_json_fast(deep_ok));
  EXPECT_FALSE(read_json_fast("[[1]]", 1));
  EXPECT_TRUE(read_json_fast("[[1]]", 2));
}

TEST(JsonFastTest, StrictParserAnswersStayTheSame) {
  // Read the slow way when declined: the error texts, the depth limit and
  // what the library itself accepts beyond the quick reader.
  std::string error;
  EXPECT_FALSE(parse_json_strict("{\"a\":1,\"a\":2}", &error));
  EXPECT_EQ(error, "duplicate object key");
  EXPECT_FALSE(parse_json_strict_naming_keys("{\"a\":1,\"a\":2}", &error));
  EXPECT_EQ(error, "duplicate field `a`");
  EXPECT_FALSE(parse_json_strict("[1,", &error));
  EXPECT_EQ(error, "unexpected end of input at byte 4");
  EXPECT_FALSE(parse_json_strict("[[1]]", &error, 1));
  EXPECT_EQ(error, "nesting deeper than 1 levels");
  auto big = parse_json_strict("18446744073709551616");
  ASSERT_TRUE(big);
  EXPECT_TRUE(big->is_number_float());
  auto bom = parse_json_strict("\xef\xbb\xbf[1]");
  ASSERT_TRUE(bom);
  EXPECT_EQ(*bom, Json::array({1}));
  auto deeper = parse_json_strict(std::string(600, '[') + std::string(600, ']'), nullptr, 1000);
  EXPECT_TRUE(deeper);
}

// Long strings are scanned a block at a time: whatever stops a plain run
// must be seen at every offset within and across blocks.
TEST(JsonFastTest, LongStringsEndOrEscapeAtEveryOffset) {
  const std::string breaks[] = {"\"", "\\\"", "\\n", "\\u00e9", "\xc3\xa9", "\x7f", "\x01", "\xc3", "\\x"};
  for (size_t at = 0; at < 100; ++at) {
    for (const std::string& b : breaks) {
      const std::string text = "[\"" + std::string(at, 'a') + b + std::string(70, 'b') + "\"]";
      SCOPED_TRACE(std::to_string(at) + " " + b);
      expect_agrees(text);
      EXPECT_EQ(read_json_fast(text).has_value(), library<Json>(text).has_value());
    }
  }
  const std::string big(4u << 20, 'x');
  auto read = read_json_fast("{\"p\":\"" + big + "\"}");
  ASSERT_TRUE(read);
  EXPECT_EQ((*read)["p"].get_ref<const std::string&>(), big);
  // A long text gets its room once, before it is copied (not grown, and
  // copied again, to twice its size), whether the long run comes first or
  // after an escape.
  EXPECT_LE((*read)["p"].get_ref<const std::string&>().capacity(), big.size() + 64);
  auto escaped = read_json_fast("[\"ab\\n" + big + "\"]");
  ASSERT_TRUE(escaped);
  EXPECT_EQ((*escaped)[0].get_ref<const std::string&>(), "ab\n" + big);
  EXPECT_LE((*escaped)[0].get_ref<const std::string&>().capacity(), big.size() + 64);
}

// `text` read while it arrives `piece` bytes at a time, into a buffer whose
// bytes past those held are not the text's (a look past them shows), with
// nothing more coming once `stop_at` bytes are held.
std::optional<Json> read_arriving(const std::string& text, size_t piece, size_t stop_at = std::string::npos) {
  std::string buffer(text.size(), '\x01');
  size_t held = 0;
  auto take = [&](size_t upto) {
    upto = std::min({upto, text.size(), stop_at});
    text.copy(buffer.data() + held, upto - held, held);
    held = std::max(held, upto);
  };
  take(piece / 2);
  const std::function<size_t(size_t)> more = [&](size_t asked) {
    EXPECT_EQ(asked, held);
    take(held + piece);
    return held;
  };
  return read_json_fast_arriving(buffer.data(), text.size(), held, more);
}

// Read while it arrives, a text gets the answer it gets read whole, in
// pieces of any size, however they cut numbers, escapes, UTF-8 and words;
// a text that stops coming is declined, even where what came is JSON.
TEST(JsonFastTest, ArrivingTextsGetTheWholeTextsAnswer) {
  std::vector<std::string> texts = common_texts();
  for (const std::string& t : declined_texts()) texts.push_back(t);
  texts.push_back("{\"p\":\"" + std::string(70000, 'x') + "\\u00e9\xc3\xa9" + std::string(20000, 'y') + "\"}");
  std::mt19937_64 random(20261218);
  for (size_t i = 0, n = texts.size(); i < n; ++i) {  // and each changed a little
    std::string changed = texts[i];
    if (changed.empty()) continue;
    changed[random() % changed.size()] = "{}[],:\"\\0-.e \xc3"[random() % 14];
    texts.push_back(changed);
  }
  for (const std::string& text : texts) {
    const auto whole = read_json_fast(text);
    for (size_t piece : {1, 2, 3, 5, 64, 4096}) {
      SCOPED_TRACE(text.substr(0, 80) + " in pieces of " + std::to_string(piece));
      const auto arriving = read_arriving(text, piece);
      ASSERT_EQ(arriving.has_value(), whole.has_value());
      if (whole) EXPECT_TRUE(same(*arriving, *whole));
    }
  }
  for (const std::string text : {"123", "[1]  ", "{\"a\":\"bcd\"}", "true"}) {
    for (size_t stop = 0; stop < text.size(); ++stop) {
      EXPECT_FALSE(read_arriving(text, 1, stop)) << text << " stopped at " << stop;
    }
  }
}

// Random values written in every way the library writes them, then bytes
// changed at random: whatever the quick reader takes, the library reads the
// same.
TEST(JsonFastTest, RandomTextsAgreeWithTheLibrary) {
  std::mt19937_64 random(20261217);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto any_string = [&] {
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\x7f", "\xc3\xa9",
                                   "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xed\x9f\xbf", "\xef\xbf\xbf", "0", "{"};
    std::string s;
    for (size_t i = pick(12); i > 0; --i) s += pieces[pick(std::size(pieces))];
    return s;
  };
  std::function<Json(int)> any_value = [&](int depth) -> Json {
    switch (pick(depth > 4 ? 6 : 8)) {
      case 0: return Json(nullptr);
      case 1: return Json(pick(2) == 0);
      case 2: return Json(static_cast<int64_t>(random()) >> pick(64));
      case 3: return Json(static_cast<uint64_t>(random()) >> pick(64));
      case 4: {
        double d;
        uint64_t bits = random();
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) d = static_cast<double>(random() % 100000) / 7.0;
        return Json(d);
      }
      case 5: return Json(any_string());
      case 6: {
        Json a = Json::array();
        for (size_t i = pick(5); i > 0; --i) a.push_back(any_value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (size_t i = pick(5); i > 0; --i) o[any_string()] = any_value(depth + 1);
        return o;
      }
    }
  };
  size_t taken = 0;
  for (int round = 0; round < 20000; ++round) {
    const Json value = any_value(0);
    const std::string forms[] = {value.dump(), value.dump(2), value.dump(-1, ' ', true)};
    for (const std::string& text : forms) {
      auto quick = read_json_fast(text);
      ASSERT_TRUE(quick) << text;  // everything the library writes is taken
      EXPECT_TRUE(same(*quick, *library<Json>(text))) << text;
      ++taken;
      std::string changed = text;
      for (size_t i = 1 + pick(3); i > 0 && !changed.empty(); --i) {
        static const char bytes[] = "{}[],:\"\\0123456789-+.eEtrufalsn \t\n\x80\xbf\xc3\xed\xf0\xff";
        const size_t at = pick(changed.size());
        switch (pick(3)) {
          case 0: changed[at] = bytes[pick(sizeof bytes - 1)]; break;
          case 1: changed.insert(at, 1, bytes[pick(sizeof bytes - 1)]); break;
          default: changed.erase(at, 1);
        }
      }
      expect_agrees(changed);
    }
  }
  EXPECT_EQ(taken, 60000u);
}

}  // namespace
}  // namespace qm
