// Reading the snapshot script's value and numbering its elements, and the key
// table of the keyboard verbs: the parts of those verbs that need no page.
#include <gtest/gtest.h>

#include "browser_host/element_verbs.h"
#include "browser_host/snapshot_text.h"

namespace qm::browser {
namespace {

std::string error_of(const std::variant<Json, std::string>& outcome) {
  if (auto* text = std::get_if<std::string>(&outcome)) return *text;
  return "(result) " + dump_json(std::get<Json>(outcome));
}

TEST(SnapshotText, ReadsTextOrObjectAndRefusesWhatHoldsNoEntries) {
  const Json object{{"entries", Json::array()}, {"tree", ""}};
  EXPECT_EQ(std::get<Json>(read_snapshot_value(Json(dump_json(object)))), object);
  EXPECT_EQ(std::get<Json>(read_snapshot_value(object)), object);
  EXPECT_EQ(error_of(read_snapshot_value(Json("{\"entries\": [1,]}"))).rfind("Invalid snapshot: ", 0), 0u);
  // A page's lone surrogate is a parse error, not a crash.
  EXPECT_EQ(error_of(read_snapshot_value(Json("{\"entries\": [], \"tree\": \"\\ud800\"}"))).rfind("Invalid snapshot: ", 0),
            0u);
  for (const Json& value : {Json(nullptr), Json(5), Json("[]"), Json("{\"entries\": {}}"), Json{{"tree", "x"}}}) {
    EXPECT_EQ(error_of(read_snapshot_value(value)), "Snapshot returned no elements") << value.dump();
  }
}

TEST(SnapshotText, NumbersEntriesFromThePageAndRewritesOnlyLineFinalTokens) {
  Json snapshot{
      {"entries",
       {{{"role", "button"}, {"name", "Call @e2 now"}, {"selector", "#a"}, {"ordinal", 1}},
        {{"role", "link"}, {"name", "O'Brien"}, {"ordinal", 2}},
        {{"role", "textbox"}, {"name", "x"}, {"selector", "#c"}, {"ordinal", "3"}}}},
      {"tree", "button 'Call @e2 now' @e1\n  link 'O\\'Brien' @e2\ntextbox 'x' @e3\ntext 'say @e1' @e9\n@e2"}};
  uint64_t next = 40;
  NumberedSnapshot numbered = number_snapshot_entries(snapshot, next);
  EXPECT_EQ(next, 43u);
  ASSERT_EQ(numbered.refs.size(), 3u);
  EXPECT_EQ(numbered.refs[0].first, "@e40");
  EXPECT_EQ(numbered.refs[0].second, (Json{{"name", "Call @e2 now"}, {"role", "button"}, {"selector", "#a"}}));
  EXPECT_EQ(numbered.refs[1].second, (Json{{"name", "O'Brien"}, {"role", "link"}, {"selector", nullptr}}));
  // A mistyped ordinal counts as 0, so no line names the third entry.
  EXPECT_EQ(numbered.refs[2].first, "@e42");
  EXPECT_FALSE(snapshot.contains("entries"));
  EXPECT_EQ(numbered.tree, "button 'Call @e2 now' @e40\n  link 'O\\'Brien' @e41\ntextbox 'x' @e3\ntext 'say @e1' @e9\n@e41");

  // A description holds name, role and selector only, whatever else an entry has.
  Json other{{"entries",
              {{{"role", "img"}, {"name", "a"}, {"selector", "#i"}, {"ordinal", 1}, {"level", 2}},
               {{"role", "img"}, {"name", "b"}, {"level", 2}, {"ordinal", 2}}}},
             {"tree", "img 'a' @e1\nimg 'b' @e2"}};
  NumberedSnapshot described = number_snapshot_entries(other, next);
  ASSERT_EQ(described.refs.size(), 2u);
  EXPECT_EQ(described.refs[0].second, (Json{{"name", "a"}, {"role", "img"}, {"selector", "#i"}}));
  EXPECT_EQ(described.refs[1].second, (Json{{"name", "b"}, {"role", "img"}, {"selector", nullptr}}));
  EXPECT_EQ(described.tree, "img 'a' @e43\nimg 'b' @e44");

  struct Case {
    std::string tree, rewritten;
  };
  const std::unordered_map<uint64_t, std::string> refs{{1, "@e7"}, {12, "@e8"}};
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

TEST(KeyboardVerbs, VirtualKeyCodesAndModifierBits) {
  const std::pair<const char*, int> keys[] = {
      {"Enter", 13}, {"Tab", 9}, {"Backspace", 8}, {"Escape", 27}, {"Delete", 46}, {"ArrowLeft", 37}, {"ArrowUp", 38},
      {"ArrowRight", 39}, {"ArrowDown", 40}, {"Home", 36}, {"End", 35}, {"PageUp", 33}, {"PageDown", 34},
      {"a", 65}, {"A", 65}, {"1", 49}, {" ", 32}, {"Shift", 0}, {"\xc3\xa9", 0}, {"", 0},
  };
  for (const auto& [key, code] : keys) EXPECT_EQ(virtual_key_code(key), code) << key;
  EXPECT_EQ(modifier_bits(Json{{"modifiers", {"ctrl", "shift"}}}), 10);
  EXPECT_EQ(modifier_bits(Json{{"modifiers", {"alt", "control", "meta", "shift", "hyper", 3}}}), 15);
  EXPECT_EQ(modifier_bits(Json{{"modifiers", "ctrl"}}), 0);
  EXPECT_EQ(modifier_bits(Json::object()), 0);
}

}  // namespace
}  // namespace qm::browser
