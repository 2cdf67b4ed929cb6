// The path rule of the page verbs that read and write files.
#include <gtest/gtest.h>

#include "browser_host/state_files.h"

namespace qm::browser {
namespace {

TEST(ArtifactPath, BaseChoiceAndRefusals) {
  struct Case {
    const char* page_worktree;
    Json params;
    std::string expected;  // the path, or the failure text
  };
  const Case cases[] = {
      {"/page", {{"path", "/abs/s.json"}, {"cwd", "/c"}}, "/abs/s.json"},
      {"/page", {{"path", "s.json"}, {"cwd", "/c"}, {"worktree_path", "/w"}}, "/c/s.json"},
      {"/page", {{"path", "s.json"}, {"cwd", "/c/"}}, "/c/s.json"},
      {"/page", {{"path", "s.json"}, {"worktree_path", "/w"}}, "/w/s.json"},
      {"/page", {{"path", "s.json"}, {"cwd", 5}, {"worktree_path", "/w"}}, "/w/s.json"},
      {"/page", {{"path", "s.json"}}, "/page/s.json"},
      // Not normalised: ".." stays.
      {"/page", {{"path", "../up/s.json"}}, "/page/../up/s.json"},
      // The first base present counts even when empty.
      {"/page", {{"path", "s.json"}, {"cwd", ""}, {"worktree_path", "/w"}}, "Relative artifact paths need a worktree or cwd"},
      {"/page", {{"path", "s.json"}, {"worktree_path", ""}}, "Relative artifact paths need a worktree or cwd"},
      {"", {{"path", "s.json"}}, "Relative artifact paths need a worktree or cwd"},
      {"/page", {{"path", 5}}, "path is required"},
      {"/page", Json::object(), "path is required"},
  };
  for (const auto& c : cases) {
    BrowserPage page;
    page.worktree_path = c.page_worktree;
    std::string error;
    auto path = resolve_artifact_path(page, c.params, error);
    EXPECT_EQ(path ? *path : error, c.expected) << c.params.dump();
  }
}

// State files are written as the library's two-space form.
TEST(StateFileText, WritesWhatTheLibraryWrites) {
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
}  // namespace qm::browser
