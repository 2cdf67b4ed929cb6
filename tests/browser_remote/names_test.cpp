// The browser name rule and the record helpers of the forwarder.
#include <gtest/gtest.h>

#include "browser_remote/names.h"
#include "browser_remote/paths.h"

namespace qm::browser {
namespace {

// After the lower-case prefix there must be at least one character, and ASCII letters, digits,
// underscores and further dots pass. The \xC3\xA9 case is a letter outside ASCII in UTF-8 and is
// refused.
TEST(BrowserNames, NameRule) {
  const std::pair<const char*, bool> cases[] = {
      {"browser.", false},        {"browser.a", true},          {"browser.tab_2.new", true},
      {"browser.Snap_shot9", true}, {"browser.a-b", false},       {"browser.a b", false},
      {"Browser.open", false},    {"browserx.open", false},     {"browser.op\xC3\xA9n", false},
      {"", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(is_browser_method_name(name), ok) << name;
}

TEST(BrowserNames, RecordProjectionStringValuesAndRequestWorktree) {
  // A null title is dropped like the unlisted pid, while the number in generation below is kept.
  // Anything but an object projects to an empty object.
  EXPECT_EQ(project_browser_record({{"browser_id", "b"}, {"title", nullptr}, {"pid", 3}}), (Json{{"browser_id", "b"}}));
  const Json full = {{"browser_id", "b"}, {"session_id", "s"}, {"url", "u"}, {"title", "t"}, {"worktree_path", "/w"},
                     {"state", "running"}, {"generation", 4}, {"owner_id", "o"}};
  Json expected = full;
  expected.erase("owner_id");
  EXPECT_EQ(project_browser_record(full), expected);
  EXPECT_EQ(project_browser_record(Json::array({1})), Json::object());

  const Json text = "x", number = 1;
  EXPECT_EQ(json_string_value(&text), "x");
  // A value of another type and a null pointer both give nullopt, so callers need not check first.
  EXPECT_EQ(json_string_value(&number), std::nullopt);
  EXPECT_EQ(json_string_value(nullptr), std::nullopt);

  // The number is passed over and cwd is used; when both are strings, worktree_path wins.
  EXPECT_EQ(request_worktree_path({{"worktree_path", 1}, {"cwd", "/x"}}), "/x");
  EXPECT_EQ(request_worktree_path({{"worktree_path", "/w"}, {"cwd", "/x"}}), "/w");
  EXPECT_EQ(request_worktree_path(Json::object()), "");
}

}  // namespace
}  // namespace qm::browser
