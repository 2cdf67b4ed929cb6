// Reading the snapshot script's value and numbering its elements, and the key
// table of the keyboard verbs: the parts of those verbs that need no page.
#include <gtest/gtest.h>

#include <cstdio>

#include "browser_host/cdp.h"
#include "browser_host/element_verbs.h"
#include "browser_host/page_verbs.h"
#include "browser_host/snapshot_text.h"

namespace qm::browser {
namespace {

// Marks an unexpected success with "(result) " and its dump, so a comparison with an error text
// fails readably instead of throwing from std::get.
std::string error_of(const std::variant<Json, std::string>& outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) return *text;
  return "(result) " + dump_json(std::get<Json>(outcome));
}

TEST(SnapshotText, ReadsTextOrObjectAndRefusesWhatHoldsNoEntries) {
  // Just the two members needed here: an entries array, even an empty one, is enough for a
  // snapshot to be accepted.
  const Json object{{"entries", Json::array()}, {"tree", ""}};
  // The script may hand over its value as JSON text or as an object; both readings have to end in
  // the same value.
  EXPECT_EQ(std::get<Json>(read_snapshot_value(Json(dump_json(object)))), object);
  EXPECT_EQ(std::get<Json>(read_snapshot_value(object)), object);
  // The trailing comma makes the text invalid. rfind from position 0 can match at the start alone,
  // so this tests the prefix and leaves the parser's own detail after it open.
  EXPECT_EQ(error_of(read_snapshot_value(Json("{\"entries\": [1,]}"))).rfind("Invalid snapshot: ", 0), 0u);
  // A page's lone surrogate is a parse error, not a crash.
  EXPECT_EQ(error_of(read_snapshot_value(Json("{\"entries\": [], \"tree\": \"\\ud800\"}"))).rfind("Invalid snapshot: ", 0),
            0u);
  // These get past parsing or need none, and are refused for their shape: no object, entries that
  // are not an array, or no entries at all. The text "[]" is valid JSON and still holds no
  // entries.
  for (const Json& value : {Json(nullptr), Json(5), Json("[]"), Json("{\"entries\": {}}"), Json{{"tree", "x"}}}) {
    EXPECT_EQ(error_of(read_snapshot_value(value)), "Snapshot returned no elements") << value.dump();
  }
}

TEST(SnapshotText, NumbersEntriesFromThePageAndRewritesOnlyLineFinalTokens) {
  // The first name contains @e2 in the middle of its line, the second entry has no selector, and
  // the third gives its ordinal as text. The tree ends with a reference alone on its line and has
  // one, @e9, that no entry matches.
  Json snapshot{
      {"entries",
       {{{"role", "button"}, {"name", "Call @e2 now"}, {"selector", "#a"}, {"ordinal", 1}},
        {{"role", "link"}, {"name", "O'Brien"}, {"ordinal", 2}},
        {{"role", "textbox"}, {"name", "x"}, {"selector", "#c"}, {"ordinal", "3"}}}},
      {"tree", "button 'Call @e2 now' @e1\n  link 'O\\'Brien' @e2\ntextbox 'x' @e3\ntext 'say @e1' @e9\n@e2"}};
  // The counter belongs to the caller and moves on by one for each entry: 40, 41 and 42 are handed
  // out and 43 is left for the next snapshot, so references do not repeat between the two.
  uint64_t next = 40;
  NumberedSnapshot numbered = number_snapshot_entries(snapshot, next);
  EXPECT_EQ(next, 43u);
  ASSERT_EQ(numbered.refs.size(), 3u);
  EXPECT_EQ(numbered.refs[0].first, "@e40");
  // The ordinal serves to match tree lines and is left out of the description. A selector the
  // entry lacks is written as null, so the member is always there.
  EXPECT_EQ(numbered.refs[0].second, (Json{{"name", "Call @e2 now"}, {"role", "button"}, {"selector", "#a"}}));
  EXPECT_EQ(numbered.refs[1].second, (Json{{"name", "O'Brien"}, {"role", "link"}, {"selector", nullptr}}));
  // A mistyped ordinal counts as 0, so no line names the third entry.
  EXPECT_EQ(numbered.refs[2].first, "@e42");
  // Numbering changes the snapshot it is given: the entries leave it and live on in the returned
  // references. A caller that still needs them has to copy the snapshot first.
  EXPECT_FALSE(snapshot.contains("entries"));
  // Ordinals 1 and 2 become @e40 and @e41 at the ends of their lines, also where @e2 is the whole
  // line. The @e2 inside the button's name, @e3 of the mistyped entry and the unknown @e9 stay as
  // they were.
  EXPECT_EQ(numbered.tree, "button 'Call @e2 now' @e40\n  link 'O\\'Brien' @e41\ntextbox 'x' @e3\ntext 'say @e1' @e9\n@e41");

  // A description holds name, role and selector only, whatever else an entry has.
  Json other{{"entries",
              {{{"role", "img"}, {"name", "a"}, {"selector", "#i"}, {"ordinal", 1}, {"level", 2}},
               {{"role", "img"}, {"name", "b"}, {"level", 2}, {"ordinal", 2}}}},
             {"tree", "img 'a' @e1\nimg 'b' @e2"}};
  // Goes on with the same counter, so these two entries become @e43 and @e44 although their
  // ordinals start at 1 again.
  NumberedSnapshot described = number_snapshot_entries(other, next);
  ASSERT_EQ(described.refs.size(), 2u);
  EXPECT_EQ(described.refs[0].second, (Json{{"name", "a"}, {"role", "img"}, {"selector", "#i"}}));
  EXPECT_EQ(described.refs[1].second, (Json{{"name", "b"}, {"role", "img"}, {"selector", nullptr}}));
  EXPECT_EQ(described.tree, "img 'a' @e43\nimg 'b' @e44");

  struct Case {
    std::string tree, rewritten;
  };
  // Maps an ordinal from the page to the new reference. With both 1 and 12 present, a rewrite that
  // stopped after the first digit would turn @e12 into @e72.
  const std::unordered_map<uint64_t, std::string> refs{{1, "@e7"}, {12, "@e8"}};
  // A token counts if it ends its line, stands apart from the text before it and has digits that
  // fit 64 bits. Its value is looked up, so @e012 finds 12, while a number too large or absent
  // from the map leaves the text unchanged.
  const Case cases[] = {
      {"", ""},
      {"a @e1\n", "a @e7\n"},
      {"a @e12\nb @e1", "a @e8\nb @e7"},
      {"a @e1 ", "a @e1 "},                          // not line-final
      {"a x@e1", "a x@e1"},                          // not a token of its own
      {"a @e", "a @e"},                              // no digits
      {"a @e012", "a @e8"},                          // the number, not the digits
      {"a @e99999999999999999999999", "a @e99999999999999999999999"},  // no 64-bit number
      {"name '@e12' @e2", "name '@e12' @e2"},        // 2 is no ordinal here
  };
  for (const auto& c : cases) EXPECT_EQ(rewrite_snapshot_tree(c.tree, refs), c.rewritten) << c.tree;
}

// The answer written as text is what the answer built as a value writes, on
// the shapes a page can give: an empty page, page text with Unicode, quotes,
// backslashes and control characters, members the script does not write
// (also ones named like the answer's own), entries of another shape, and a
// large page whose references cross several digit counts.
TEST(SnapshotText, AnswerTextIsTheAnswerValueWritten) {
  // Takes Json rather than strings so that a case can pass a number as the name or null as the
  // selector, which a page could produce.
  auto entry = [](Json role, Json name, Json selector, uint64_t ordinal) {
    return Json{{"name", std::move(name)}, {"ordinal", ordinal}, {"role", std::move(role)}, {"selector", std::move(selector)}};
  };
  Json large = Json{{"title", "Large"}, {"url", "http://127.0.0.1/large"}, {"entries", Json::array()}};
  std::string large_tree;
  for (uint64_t i = 1; i <= 1200; ++i) {
    // Holds a quote and a tab, which must be escaped in the answer, and a two-byte UTF-8
    // character.
    const std::string name = "Item \"" + std::to_string(i) + "\" \xc3\xa9\t";
    large["entries"].push_back(entry("button", name, "#b" + std::to_string(i), i));
    // No line feed follows the last line, so references are met both before a line break and at
    // the very end of the text.
    large_tree += "  button '" + name + "' @e" + std::to_string(i) + (i < 1200 ? "\n" : "");
  }
  large["tree"] = large_tree;
  // The first reference is chosen per case: from 95, the 1200 entries of the large page run to
  // 1294 and so cross from two to three and to four digits.
  struct Case {
    const char* what;
    Json snapshot;
    uint64_t first_ref;
  };
  // The literal "\xc3\x9c" "ber" is split because b and e are hex digits and would be read as part
  // of the escape. The explicit length 21 keeps the text after the inner NUL, where a plain C
  // string would end.
  const Case cases[] = {
      {"empty page", Json{{"entries", Json::array()}, {"title", ""}, {"tree", ""}, {"url", "about:blank"}}, 1},
      {"unicode",
       Json{{"entries", {entry("link", "\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 caf\xc3\xa9", "body > a", 1)}},
            {"title", "\xc3\x9c" "ber \xe2\x80\x94 \xe2\x80\xa8"},
            {"tree", "link '\xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 caf\xc3\xa9' @e1"},
            {"url", "http://x/\xc3\xa9"}},
       7},
      {"quotes and control characters",
       Json{{"entries",
             {entry("button", "say \"hi\" \\ O'Brien", "#a\\:b", 1),
              entry("text", std::string("nul \0 bell \x07 del \x7f \x1f", 21), "p:nth-of-type(2)", 2)}},
            {"title", "tab\there\r\n\f\b"},
            {"tree", "button 'say \"hi\" \\ O\\'Brien' @e1\n  text 'nul' @e2\n"},
            {"url", "http://x/?q=\"</script>\""}},
       9},
      {"members of the page's own",
       Json{{"a", 1},
            {"browser_id", "page's"},
            {"entries", {entry("img", 5, nullptr, 1), Json{{"role", "img"}, {"ordinal", 2}, {"level", 3}}, Json("odd")}},
            {"refs", Json::array({1, 2})},
            {"tree", Json::object()},
            {"zz", {{"nested", Json::array({true, nullptr, 1.5, -3})}}}},
       95},
      {"large page", large, 95},
  };
  for (const auto& c : cases) {
    // The second id contains quotes, so it has to be escaped when the answer is written straight
    // as text.
    for (const char* id : {"", "b-1 \"quoted\""}) {
      // Two copies, because numbering takes the entries out of its snapshot and the value form
      // consumes what it is given. The original stays whole for the size check below.
      Json for_text = c.snapshot, for_value = c.snapshot;
      uint64_t next_text = c.first_ref, next_value = c.first_ref;
      NumberedSnapshot text_refs = number_snapshot_entries(for_text, next_text);
      NumberedSnapshot value_refs = number_snapshot_entries(for_value, next_value);
      const SnapshotPageFacts facts{id, 42};
      const std::string text = snapshot_answer_text(for_text, text_refs, refs_in_key_order(text_refs), facts);
      const Json value = snapshot_answer_value(std::move(for_value), std::move(value_refs), facts);
      // Compared byte for byte, so member order and escaping have to agree as well as the content.
      EXPECT_EQ(text, dump_json(value)) << c.what;
      // Should the text not parse, value_or supplies null, and the check fails with a readable
      // difference instead of an exception.
      EXPECT_EQ(parse_json_strict(text).value_or(Json()), value) << c.what;
      // Every entry gets a reference, also one that is no object, such as the bare string "odd".
      EXPECT_EQ(value["refs"].size(), c.snapshot["entries"].size()) << c.what;
    }
  }
}

TEST(SnapshotText, ReferencesInTheOrderOfObjectMembers) {
  // Only the references matter for the order, so the descriptions are empty objects.
  // refs_in_key_order returns positions in refs, which are turned back into the references here.
  auto order_of = [](std::vector<std::string> refs) {
    NumberedSnapshot numbered;
    for (auto& ref : refs) numbered.refs.emplace_back(std::move(ref), Json::object());
    std::vector<std::string> ordered;
    for (size_t i : refs_in_key_order(numbered)) ordered.push_back(numbered.refs[i].first);
    return ordered;
  };
  using Refs = std::vector<std::string>;
  // Text order, not numeric: @e10 and @e100 come before @e2 because 1 sorts before 2, and a
  // shorter text comes before one that continues it. The long number is the largest that 64 bits
  // hold.
  EXPECT_EQ(order_of({"@e9", "@e10", "@e99", "@e100", "@e1", "@e0", "@e18446744073709551615", "@e2"}),
            (Refs{"@e0", "@e1", "@e10", "@e100", "@e18446744073709551615", "@e2", "@e9", "@e99"}));
  // Twenty digits, and references of another form, still sort as text.
  EXPECT_EQ(order_of({"@e99999999999999999999", "@e1"}), (Refs{"@e1", "@e99999999999999999999"}));
  // With other characters the plain comparison still decides: 0 sorts before a, so @e10 precedes
  // @e1a, and a bare @e precedes both.
  EXPECT_EQ(order_of({"@e2", "x", "@e10", "@e", "@e1a"}), (Refs{"@e", "@e10", "@e1a", "@e2", "x"}));
  EXPECT_TRUE(order_of({}).empty());
}

// The script's text as the page writes it: members in the script's order.
struct ScriptEntry {
  // The ordinal is no field here, because script_text derives it from the entry's position.
  std::string role, name, selector;
};
// Put together by hand to fix the member order as title, url, tree, entries. The one-pass reader
// depends on it: a text with url before title is among those it leaves alone further down.
std::string script_text(const std::string& title, const std::string& url, const std::string& tree,
                        const std::vector<ScriptEntry>& entries) {
  std::string text = "{\"title\":" + dump_json(Json(title)) + ",\"url\":" + dump_json(Json(url)) +
                     ",\"tree\":" + dump_json(Json(tree)) + ",\"entries\":[";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    // Ordinals count up from 1 without gaps, which the one-pass reader also insists on.
    text += "{\"role\":" + dump_json(Json(entries[i].role)) + ",\"name\":" + dump_json(Json(entries[i].name)) +
            ",\"selector\":" + dump_json(Json(entries[i].selector)) + ",\"ordinal\":" + std::to_string(i + 1) + "}";
  }
  return text + "]}";
}

// A JSON string with every character above ASCII as \u escapes (pairs for
// those beyond 16 bits), the way Chromium writes its messages.
std::string ascii_json_string(const std::string& text) {
  // Quotes, backslashes and control characters are escaped at this point, so the loop below copies
  // ASCII unchanged and converts just the bytes from 0x80 up.
  const std::string plain = dump_json(Json(text));
  std::string out;
  for (size_t i = 0; i < plain.size();) {
    const unsigned char c = static_cast<unsigned char>(plain[i]);
    if (c < 0x80) {
      out += plain[i++];
      continue;
    }
    // The lead byte tells the length of the sequence. The bytes after it are read without a bounds
    // check, so the text has to be valid UTF-8.
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t code = c & (length == 4 ? 0x07 : length == 3 ? 0x0F : 0x1F);
    for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(plain[i + k]) & 0x3F);
    i += length;
    auto unit = [&](uint32_t u) {
      // A backslash, the u, four digits and the closing NUL take seven bytes. Values above 0xFFFF
      // would need more digits, which is why they are split into pairs first.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\u%04X", u);
      out += hex;
    };
    // Example U+1F600: less 0x10000 it is 0xF600, whose upper bits 0x3D give D83D and whose lower
    // ten bits 0x200 give DE00.
    if (code >= 0x10000) {
      unit(0xD800 + ((code - 0x10000) >> 10));
      unit(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      unit(code);
    }
  }
  return out;
}

// The value is pasted in as it comes, so callers pass complete JSON, quotes included, and can also
// pass a broken string on purpose. An empty session argument leaves the session member out.
std::string evaluate_reply(const std::string& value_json, const char* session = ",\"sessionId\":\"5F\"") {
  return "{\"id\":12,\"result\":{\"result\":{\"type\":\"string\",\"value\":" + value_json + "}}" + session + "}";
}

// The answer read the ordinary way: the parsed reply, its value, numbered.
std::string ordinary_answer(const std::string& message, uint64_t& next, NumberedSnapshot& numbered) {
  // std::get throws if a step returned an error, so this helper is meant for replies the ordinary
  // reading accepts.
  auto value = std::get<Json>(evaluation_value(cdp_reply_result(message)));
  Json snapshot = std::get<Json>(read_snapshot_value(std::move(value)));
  numbered = number_snapshot_entries(snapshot, next);
  // The page facts have to equal those given to the one-pass answer in the test below, or the two
  // texts differ for that reason alone.
  return snapshot_answer_text(snapshot, numbered, refs_in_key_order(numbered), SnapshotPageFacts{"b-1", 3});
}

// The reply read in one pass gives the answer and references the ordinary
// reading gives, whether Chromium escapes text above ASCII or not; what it
// does not recognise is left to the ordinary reading.
TEST(SnapshotText, ReplyReadInOnePassAnswersAsTheOrdinaryReading) {
  std::vector<ScriptEntry> many;
  std::string many_tree;
  // From a counter at 95, 1100 entries run to 1194, so references change their length twice within
  // one reply. Each tree line here ends in a line feed, the last included.
  for (int i = 1; i <= 1100; ++i) {
    many.push_back({"button", "Save " + std::to_string(i), "form > button:nth-of-type(" + std::to_string(i) + ")"});
    many_tree += "  button 'Save " + std::to_string(i) + "' @e" + std::to_string(i) + "\n";
  }
  struct Case {
    const char* what;
    std::string text;
  };
  // Inside the reply a line break of the tree is an escape sequence and not a single byte, so
  // finding line ends works differently from the ordinary reading. The cases place @e references
  // before quotes, after a backslash and alone on a line to compare the two.
  const Case accepted[] = {
      {"empty page", script_text("", "about:blank", "", {})},
      {"names and page text holding @e2",
       script_text("T", "http://x/", "button 'Call @e2 now' @e1\n  link 'O\\'Brien' @e2\ntext 'say @e1' @e9\n@e2",
                   {{"button", "Call @e2 now", "#a"}, {"link", "O'Brien", "body > a"}})},
      {"unicode",
       script_text("\xc3\x9c" "ber \xe2\x80\x94 \xe2\x80\xa8", "http://x/\xc3\xa9",
                   "link '\xe6\x97\xa5 \xf0\x9f\x98\x80 caf\xc3\xa9' @e1",
                   {{"link", "\xe6\x97\xa5 \xf0\x9f\x98\x80 caf\xc3\xa9", "#\xc3\xa9"}})},
      {"quotes, backslashes and control characters",
       script_text("tab\there\r\n\f\b", "http://x/?q=\"</script>\"",
                   "button 'say \"hi\" \\ x' @e1\n  text 'a\x01\x1f\x7f\nb @e2' @e2\n\\@e1",
                   {{"button", "say \"hi\" \\ x", "#a\\:b"}, {"text", "a\x01\x1f\x7f\nb @e2", "p:nth-of-type(2)"}})},
      {"many", script_text("Many", "http://x/many", many_tree, many)},
  };
  for (const auto& c : accepted) {
    // One form escapes text above ASCII and has a session member, the other keeps raw UTF-8 and
    // has none, so both branches of each are read.
    for (const std::string& message : {evaluate_reply(ascii_json_string(c.text)),
                                       evaluate_reply(dump_json(Json(c.text)), "")}) {
      uint64_t next = 95, next_ordinary = 95;
      NumberedSnapshot numbered, ordinary;
      std::vector<size_t> key_order;
      auto read = read_snapshot_reply(message);
      // Stops the test here when the reply is not recognised, since the next line dereferences the
      // result.
      ASSERT_TRUE(read) << c.what;
      // Besides returning the text, this advances the counter and fills the references and their
      // order. All of these are compared with the ordinary reading below, as a correct text could
      // hide a wrong reference table.
      const std::string answer = snapshot_reply_answer_text(*read, next, SnapshotPageFacts{"b-1", 3}, numbered, key_order);
      EXPECT_EQ(answer, ordinary_answer(message, next_ordinary, ordinary)) << c.what;
      EXPECT_EQ(next, next_ordinary) << c.what;
      EXPECT_EQ(numbered.refs, ordinary.refs) << c.what;
      EXPECT_EQ(key_order, refs_in_key_order(ordinary)) << c.what;
    }
  }

  // The smallest accepted shape with one entry; most of the refused replies below are this text
  // with a single thing changed.
  const std::string plain = script_text("T", "u", "a @e1", {{"button", "a", "#a"}});
  // The title goes into the script's text unescaped, so an escape given here reaches the inner
  // JSON exactly as written; dump_json then encodes the whole text for the reply.
  auto titled = [](const std::string& escaped) {
    return evaluate_reply(dump_json(Json("{\"title\":\"" + escaped + "\",\"url\":\"u\",\"tree\":\"\",\"entries\":[]}")));
  };
  // Replaces the first match in a copy of the plain text. The text looked for has to be there,
  // since replace throws when find has come back empty.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = plain;
    return evaluate_reply(dump_json(Json(text.replace(text.find(from), from.size(), to))));
  };
  // Being left over is not the same as being invalid: a space after a colon or a session of
  // another form is fine JSON that the ordinary reading handles. substr(8) cuts off the opening
  // {"id":12 so that a changed beginning can be put in its place.
  const std::string left_over[] = {
      "{\"id\": 12" + evaluate_reply(dump_json(Json(plain))).substr(8),
      "{\"id\":12,\"result\":{\"result\":{\"type\":\"string\",\"value\":\"{}\"},\"exceptionDetails\":{\"text\":\"x\"}}}",
      "{\"id\":12,\"result\":{\"result\":{\"type\":\"object\",\"value\":{}}}}",
      evaluate_reply(dump_json(Json(plain)), ",\"other\":1"),
      evaluate_reply(dump_json(Json(plain + " "))),
      evaluate_reply(dump_json(Json("{\"url\":\"u\",\"title\":\"T\",\"tree\":\"\",\"entries\":[]}"))),
      // Ordinals out of step, an extra member of an entry.
      with("\"ordinal\":1", "\"ordinal\":2"),
      with("\"ordinal\":1", "\"ordinal\":01"),
      with(",\"ordinal\"", ",\"level\":1,\"ordinal\""),
      // Escapes dump_json writes otherwise, in the script's text or the reply.
      titled("a\\/b"),
      titled("\\u00e9"),
      titled("\\u001F"),
      titled("\\u000a"),
      titled("\\ud83d\\ude00"),
      titled(std::string("raw \x01", 5)),
      evaluate_reply("\"\\ud800\""),
      evaluate_reply("\"\xff\""),
      evaluate_reply("\"unterminated"),
      "{\"id\":012" + evaluate_reply(dump_json(Json(plain))).substr(8),
      evaluate_reply(dump_json(Json(plain)), ",\"sessionId\":\"\xc3\xa9\""),
  };
  for (const std::string& message : left_over) EXPECT_FALSE(read_snapshot_reply(message)) << message;
}

TEST(KeyboardVerbs, VirtualKeyCodesAndModifierBits) {
  // Letters share one code in either case, so a and A both give 65. Keys outside the table, such
  // as Shift here, and characters without a code of their own give 0.
  const std::pair<const char*, int> keys[] = {
      {"Enter", 13}, {"Tab", 9}, {"Backspace", 8}, {"Escape", 27}, {"Delete", 46}, {"ArrowLeft", 37}, {"ArrowUp", 38},
      {"ArrowRight", 39}, {"ArrowDown", 40}, {"Home", 36}, {"End", 35}, {"PageUp", 33}, {"PageDown", 34},
      {"a", 65}, {"A", 65}, {"1", 49}, {" ", 32}, {"Shift", 0}, {"\xc3\xa9", 0}, {"", 0},
  };
  for (const auto& [key, code] : keys) EXPECT_EQ(virtual_key_code(key), code) << key;
  // Alt is 1, control 2, meta 4 and shift 8, so control and shift make 10.
  EXPECT_EQ(modifier_bits(Json{{"modifiers", {"ctrl", "shift"}}}), 10);
  // "control" works like "ctrl", and the four known modifiers add up to 15. The unknown name and
  // the number add nothing and do not spoil the rest.
  EXPECT_EQ(modifier_bits(Json{{"modifiers", {"alt", "control", "meta", "shift", "hyper", 3}}}), 15);
  // The modifiers have to be an array; a bare string counts as none, just as a missing member
  // does.
  EXPECT_EQ(modifier_bits(Json{{"modifiers", "ctrl"}}), 0);
  EXPECT_EQ(modifier_bits(Json::object()), 0);
}

}  // namespace
}  // namespace qm::browser
