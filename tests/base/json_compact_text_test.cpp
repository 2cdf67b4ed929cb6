// A line is rewritten without a tree only into the very bytes dump_json
// writes for what the strict parser reads from it; everything else is
// declined and left to the parser.
#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_compact_text.h"

namespace qm {
namespace {

// The rewriter's outcome for `text`, checked against the parser and writer:
// taken only when the parser reads an object, and then byte for byte equal.
bool rewritten_and_checked(CompactJsonRewriter& rewriter, const std::string& text) {
  std::string out = "kept:";
  const bool taken = rewriter.append(text, out);
  const std::optional<Json> parsed = parse_json_strict(text);
  if (taken) {
    EXPECT_TRUE(parsed && parsed->is_object()) << text;
    if (parsed) EXPECT_EQ(out, "kept:" + dump_json(*parsed)) << text;
  } else {
    EXPECT_EQ(out, "kept:") << text;
  }
  return taken;
}

TEST(CompactJsonRewriterTest, EqualsTheWriterOrDeclines) {
  struct Case {
    std::string text;
    bool taken;
  };
  const Case cases[] = {
      // Members in key order at every level, white space dropped.
      {R"({"method":"bench/line","params":{"seq":1,"pad":"xx"}})", true},
      {" {\"b\" : 1 ,\n\t\"a\" :\r[ 2 , {\"d\":1, \"c\" : [ ]} ] } ", true},
      {R"({"z":{"y":{"x":{"w":{"b":1,"a":2}}}},"a":[{"q":1,"p":{}}]})", true},
      {R"({})", true},
      {R"({"a":[],"b":{},"c":[[]],"d":[{}]})", true},
      {R"({"B":1,"a":2,"_":3,"A":4})", true},
      {"{\"\xc3\xa9\":1,\"z\":2,\"\xe2\x82\xac\":3}", true},  // keys ordered by their UTF-8 bytes
      // Strings: the writer's escapes kept, others written in its form.
      {R"({"s":"\" \\ \b \f \n \r \t"})", true},
      {R"({"s":"\u0000\u0001\u001f\u000b"})", true},
      {R"({"s":"\u000A\u001F\u0008"})", true},
      {R"({"s":"\/ a/b"})", true},
      {R"({"s":"\u00e9\u00E9\u20ac\u0041\u007f"})", true},
      {R"({"s":"\ud83d\ude00 \uD83D\uDE00"})", true},
      {"{\"s\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 del \x7f\"}", true},
      {R"({"s":"\ud83d"})", false},          // lone high surrogate
      {R"({"s":"\ud83d\u0041"})", false},    // high surrogate, no low one
      {R"({"s":"\ude00"})", false},          // lone low surrogate
      {R"({"s":"\x"})", false},
      {R"({"s":"\u12"})", false},
      {R"({"s":"\u12g4"})", false},
      {"{\"s\":\"tab\there\"}", false},      // raw control character
      {"{\"s\":\"bad \xff byte\"}", false},
      {"{\"s\":\"overlong \xc0\xaf\"}", false},
      {"{\"s\":\"surrogate \xed\xa0\x80\"}", false},
      {"{\"s\":\"cut \xe2\x82\"}", false},
      // Numbers: copied in the writer's form, otherwise declined.
      {R"({"n":[0,1,-1,42,18446744073709551615,-9223372036854775808]})", true},
      {R"({"n":[1.5,-0.25,0.1,1e+300,1.0e-05]})", false},
      {R"({"n":1.5})", true},
      {R"({"n":-0.25})", true},
      {R"({"n":0.1})", true},
      {R"({"n":1e+300})", true},
      {R"({"n":1.0})", true},
      {R"({"n":1.50})", false},
      {R"({"n":1e5})", false},
      {R"({"n":1E+300})", false},
      {R"({"n":-0})", false},
      {R"({"n":-0.0})", true},
      {R"({"n":18446744073709551616})", false},
      {R"({"n":-9223372036854775809})", false},
      {R"({"n":1e999})", false},
      {R"({"n":01})", false},
      {R"({"n":1.})", false},
      {R"({"n":.5})", false},
      {R"({"n":+1})", false},
      {R"({"n":1e})", false},
      {R"({"n":-})", false},
      // Literals.
      {R"({"t":true,"f":false,"n":null})", true},
      {R"({"t":tru})", false},
      {R"({"t":True})", false},
      // Repeated keys: refused by the parser, so declined.
      {R"({"a":1,"a":2})", false},
      {R"({"b":1,"a":2,"b":3})", false},
      {R"({"x":{"a":1,"c":2,"a":3}})", false},
      // Keys with escapes are declined, whatever they decode to.
      {R"({"a\u0062":1})", false},
      {R"({"a":1,"a\u0062":2})", false},
      // Not one object.
      {R"([1,2])", false},
      {R"("text")", false},
      {R"(42)", false},
      {"", false},
      {"   ", false},
      {R"({"a":1} {"b":2})", false},
      {R"({"a":1},)", false},
      {R"({"a":1)", false},
      {R"({"a":1,})", false},
      {R"({"a" 1})", false},
      {R"({a:1})", false},
      {R"({"a":[1,]})", false},
      {R"({"a":[1 2]})", false},
      {"\xef\xbb\xbf{\"a\":1}", false},  // byte-order mark
      {"{\"a\":1}\f", false},              // not JSON white space
  };
  CompactJsonRewriter rewriter;
  for (const auto& c : cases) {
    EXPECT_EQ(rewritten_and_checked(rewriter, c.text), c.taken) << c.text;
  }
}

TEST(CompactJsonRewriterTest, DeepNestingIsDeclinedPastItsBound) {
  CompactJsonRewriter rewriter;
  auto nested = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "{\"b\":1,\"a\":";
    text += "0";
    for (int i = 0; i < depth; ++i) text += "}";
    return text;
  };
  EXPECT_TRUE(rewritten_and_checked(rewriter, nested(CompactJsonRewriter::kMaxRewriteDepth)));
  EXPECT_FALSE(rewritten_and_checked(rewriter, nested(CompactJsonRewriter::kMaxRewriteDepth + 2)));
  EXPECT_FALSE(rewritten_and_checked(rewriter, nested(600)));  // past the parser's bound too
  // A declined line leaves nothing behind for the next one.
  EXPECT_TRUE(rewritten_and_checked(rewriter, R"({"b":{"d":1,"c":2},"a":3})"));
}

// Random objects written with random key order, spacing, escapes and
// number forms, some broken: whatever the rewriter takes must be the
// writer's bytes.
TEST(CompactJsonRewriterTest, RandomTextsMatchTheWriter) {
  std::mt19937 rng(20261218);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string keys[] = {"a", "b", "id", "method", "params", "A", "_x", "\xc3\xa9", "threadId", "z9"};
  const std::string strings[] = {"plain", "\\n\\t", "\\u00e9", "\\ud83d\\ude00", "\\/", "\\u001f", "\xe2\x82\xac",
                                 "q\\\"q", "\\\\", "\\uD800", "\x01", "\xff"};
  const std::string numbers[] = {"0", "7", "-3", "1.5", "1.50", "2e3", "-0", "123456789012345678901", "0.1", "1e+300"};
  const std::string spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
  std::function<std::string(int)> value = [&](int depth) -> std::string {
    const int kind = depth > 4 ? 2 + pick(3) : pick(6);
    auto sp = [&] { return spaces[pick(7)]; };
    switch (kind) {
      case 0: {
        std::string out = "{" + sp();
        const int n = pick(5);
        for (int i = 0; i < n; ++i) {
          if (i) out += "," + sp();
          out += "\"" + keys[pick(10)] + "\"" + sp() + ":" + sp() + value(depth + 1) + sp();
        }
        return out + "}";
      }
      case 1: {
        std::string out = "[" + sp();
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) out += "," + sp();
          out += value(depth + 1) + sp();
        }
        return out + "]";
      }
      case 2: return "\"" + strings[pick(12)] + strings[pick(12)] + "\"";
      case 3: return numbers[pick(10)];
      default: {
        const char* literals[] = {"true", "false", "null"};
        return literals[pick(3)];
      }
    }
  };
  CompactJsonRewriter rewriter;
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = "{";
    const int n = 1 + pick(5);
    for (int k = 0; k < n; ++k) {
      if (k) text += ",";
      text += "\"" + keys[pick(10)] + "\":" + value(1);
    }
    text += "}";
    if (pick(20) == 0) text.insert(static_cast<size_t>(pick(static_cast<int>(text.size()))), 1, ",:{\"]"[pick(5)]);
    if (rewritten_and_checked(rewriter, text)) ++taken;
  }
  EXPECT_GT(taken, 2000);  // the comparison saw a good share of accepted texts
}

TEST(CompactJsonTextTest, MembersAreReadFromTheWritersText) {
  const Json record = {{"method", "thread/started"},
                       {"params", {{"thread", {{"id", "th-1"}, {"parentThreadId", "q\"uote"}}},
                                   {"list", {1, {{"a", "}"}}, "]"}},
                                   {"turn", {{"id", 7}}}}}};
  const std::string text = dump_json(record);
  EXPECT_EQ(compact_json_string(text, {"method"}), "thread/started");
  EXPECT_EQ(compact_json_string(text, {"params", "thread", "id"}), "th-1");
  EXPECT_EQ(compact_json_string(text, {"params", "thread", "parentThreadId"}), "q\"uote");
  EXPECT_EQ(compact_json_member(text, {"params", "list"}), R"([1,{"a":"}"},"]"])");
  EXPECT_EQ(compact_json_member(text, {"params", "turn", "id"}), "7");
  EXPECT_FALSE(compact_json_string(text, {"params", "turn", "id"}));  // not a string
  EXPECT_FALSE(compact_json_member(text, {"params", "threadId"}));
  EXPECT_FALSE(compact_json_member(text, {"method", "x"}));  // not an object
  EXPECT_FALSE(compact_json_member(text, {"id"}));
  EXPECT_FALSE(compact_json_member("{}", {"a"}));
  EXPECT_EQ(compact_json_member(text, {}), text);

  // Quotes after escaped backslashes end a string; escaped quotes do not.
  const std::string backslash = "\\";
  const std::string tricky = dump_json(Json{{"a", "x" + backslash},
                                            {"b", backslash},
                                            {"c", backslash + backslash + "\""},
                                            {"d", {{"e", backslash + "\"}"}}},
                                            {"f", 1}});
  std::optional<std::string_view> found[4];
  compact_json_members(tricky, {"f", "d", "a", "zz"}, found);
  EXPECT_EQ(found[0], "1");
  EXPECT_EQ(found[1], dump_json(Json{{"e", backslash + "\"}"}}));
  EXPECT_EQ(found[2], R"("x\\")");
  EXPECT_FALSE(found[3]);
  EXPECT_EQ(compact_json_string(tricky, {"b"}), backslash);
  EXPECT_EQ(compact_json_string(tricky, {"c"}), backslash + backslash + "\"");
  EXPECT_EQ(compact_json_string(tricky, {"d", "e"}), backslash + "\"}");

  // The same wherever a string's escapes and its end fall among the blocks.
  for (size_t before = 0; before < 40; ++before) {
    for (size_t backslashes = 0; backslashes < 5; ++backslashes) {
      const std::string value = std::string(before, 'x') + std::string(backslashes, '\\') + "\"" + std::string(before % 3, 'y');
      const std::string text = dump_json(Json{{"a", value}, {"b", 1}});
      compact_json_members(text, {"b", "a"}, found);
      EXPECT_EQ(found[1], dump_json(Json(value))) << before << " " << backslashes;
      EXPECT_EQ(found[0], "1") << before << " " << backslashes;
    }
  }
}

}  // namespace
}  // namespace qm
