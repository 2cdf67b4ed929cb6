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

}  // namespace
}  // namespace qm::browser
