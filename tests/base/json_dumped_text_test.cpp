// A value's text is taken from the text it arrived in only when it is what
// dump_json writes for the value the strict parser reads; everything else
// is left to the writer.
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_dumped_text.h"

namespace qm {
namespace {

// The slice found for params.p of `params`, checked against dump_json of the
// value the strict parser reads there.
std::optional<std::string_view> found_and_checked(const std::string& text) {
  auto parsed = parse_json_strict(text);
  EXPECT_TRUE(parsed) << text;
  if (!parsed) return std::nullopt;
  auto found = dumped_json_text_at(text, {"params", "p"});
  if (found) {
    EXPECT_EQ(*found, dump_json((*parsed)["params"]["p"])) << text;
  }
  return found;
}

TEST(DumpedJsonTextTest, TakesOnlyTheWritersOwnForm) {
  struct Case {
    std::string value;  // the text of params.p
    bool taken;
  };
  const Case cases[] = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {"{}", true},
      {"[]", true},
      {R"([[],{},[{}]])", true},
      {"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", true},
      {"\"del \x7f stays\"", true},
      {R"("\" \\ \b \f \n \r \t")", true},
      {R"("\u0000\u0001\u001f\u000b")", true},
      {R"("a/b")", true},
      {R"("\/")", false},
      {R"("\u000a")", false},
      {R"("\u001F")", false},
      {R"("\u00e9")", false},
      {R"("\u0041")", false},
      {R"("\ud83d\ude00")", false},
      {R"({"b":1,"a":2})", false},
      {R"({"a":1,"a\u0062":2})", false},
      {R"({"B":1,"a":2,"\u00e9":3})", false},
      {"{\"B\":1,\"a\":2,\"\xc3\xa9\":3}", true},
      {R"({"a": 1})", false},
      {R"({ "a":1})", false},
      {R"([1, 2])", false},
      {"[1,\n2]", false},
      {R"({"a":[1 ]})", false},
      {"0", true},
      {"-1", true},
      {"18446744073709551615", true},
      {"-9223372036854775808", true},
      {"-0", false},
      {"18446744073709551616", false},
      {"-9223372036854775809", false},
      {"1.5", true},
      {"1.0", true},
      {"-0.0", true},
      {"0.1", true},
      {"1e21", false},
      {"1e+21", true},
      {"100000.0", true},
      {"1e5", false},
      {"1E2", false},
      {"1.50", false},
      {"1e-7", false},
      {"1e-07", true},
      {"true", true},
      {"null", true},
  };
  for (const Case& c : cases) {
    const std::string text = R"({"id":1,"params":{"epoch":1,"p":)" + c.value + R"(,"z":"tail"}})";
    auto found = found_and_checked(text);
    EXPECT_EQ(found.has_value(), c.taken) << c.value;
    if (found) {
      EXPECT_EQ(*found, c.value);
    }
  }
}

TEST(DumpedJsonTextTest, FindsThePathWhateverSurroundsIt) {
  // White space and escapes outside the value do not matter.
  const std::string spaced = "\n{ \"params\" :\t{\"x\\n\": [1, {\"p\": 2}] , \"p\" : {\"a\":\"b\"} } }\n";
  auto found = found_and_checked(spaced);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, R"({"a":"b"})");
  // A long value, ending exactly where the text of params.p ends.
  const std::string big(1u << 20, 'x');
  found = found_and_checked(R"({"params":{"p":{"p":")" + big + R"("}}})");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), big.size() + 8);
  // No such path: absent, or a step that is no object.
  for (const std::string text : {R"({"params":{"q":1}})", R"({"params":[{"p":1}]})", R"({"params":"p"})",
                                 R"(["2.0",1,"m",{"p":1}])", R"({"par\u0061ms":{"p":1}})", R"({"params":{}})"}) {
    EXPECT_FALSE(found_and_checked(text)) << text;
  }
}

TEST(DumpedJsonTextTest, RandomValuesWrittenByTheWriterAreTaken) {
  std::mt19937_64 random(55);
  auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
  auto any_string = [&] {
    static const char* pieces[] = {"a", "Z", " ", "\"", "\\", "/", "\n", "\x01", "\x7f", "\xc3\xa9",
                                   "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x1f", "\b", "0", "{"};
    std::string s;
    for (size_t i = pick(12); i > 0; --i) s += pieces[pick(std::size(pieces))];
    if (pick(8) == 0) s += std::string(pick(200), 'q');
    return s;
  };
  std::function<Json(int)> any_value = [&](int depth) -> Json {
    switch (pick(depth > 3 ? 5 : 7)) {
      case 0: return Json(nullptr);
      case 1: return Json(pick(2) == 0);
      case 2: return Json(static_cast<int64_t>(random()) >> pick(64));
      case 3: return Json(static_cast<double>(static_cast<int64_t>(random() % 2000000) - 1000000) / 64.0);
      case 4: return Json(any_string());
      case 5: {
        Json a = Json::array();
        for (size_t i = pick(4); i > 0; --i) a.push_back(any_value(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (size_t i = pick(4); i > 0; --i) o[any_string()] = any_value(depth + 1);
        return o;
      }
    }
  };
  for (int i = 0; i < 2000; ++i) {
    const Json value = any_value(0);
    const std::string written = dump_json(value);
    const std::string text = R"({"params":{"p":)" + written + "}}";
    auto found = found_and_checked(text);
    // Keys with escapes are left to the writer; everything else is taken.
    if (written.find("\\") == std::string::npos) {
      ASSERT_TRUE(found) << written;
    }
    // The library's indented form holds white space in every non-empty
    // container: taken only where it has none.
    found_and_checked(R"({"params":{"p":)" + value.dump(1, ' ', false, Json::error_handler_t::replace) + "}}");
  }
}

}  // namespace
}  // namespace qm
