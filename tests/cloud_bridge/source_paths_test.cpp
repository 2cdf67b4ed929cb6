#include "cloud_bridge/source_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::cloud_bridge {
namespace {

TEST(SourcePaths, AllowedAndProtectedPaths) {
  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"src/main", true},
      {"", false},
      {"/etc", false},
      {std::string("a\0b", 3), false},
      {"a//b", false},
      {"a/", false},
      {"a/./b", false},
      {"a/../b", false},
      {".git", false},
      {".GIT", false},
      {".git/config", false},
      {"a/.ssh/b", false},
      {".aws/credentials", false},
      {".gnupg", false},
      {".env", false},
      {".Env.local", false},
      {".ENV.production", false},
      {"x/.quillmoret", false},
      {"x/.quillmoret-prompt-1", false},
      {".quillmoretrc", true},
      {"src/.envrc", true},
      {".env-example", true},
      {"docs/.gitignore", true},
      {".github", true},
      {"ENV", true},
      // A full-width full stop is a dot once NFKC has run.
      {"\xEF\xBC\x8E" "env", false},
      {"\xEF\xBC\x8E" "ENV.staging", false},
      // Full-width capitals fold to the protected name.
      {".\xEF\xBC\xA5\xEF\xBC\xAE\xEF\xBC\xB6", false},
      {"deep/.\xEF\xBC\xA7it/HEAD", false},
      // Default folding, not the Turkic one: dotted capital I stays i plus a
      // combining dot, which is not ".git".
      {".G\xC4\xB0T", true},
      // A non-ASCII name that is not protected.
      {"docs/r\xC3\xA9sum\xC3\xA9.md", true},
      // Bytes that are not UTF-8 cannot be normalised and are refused.
      {"bad/\xFF" ".env", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_allowed_source_path(c.path), c.allowed) << c.path;
  }
}

TEST(SourcePaths, ProtectedComponentIsExactAndCaseSensitive) {
  EXPECT_TRUE(is_protected_path_component(""));
  EXPECT_TRUE(is_protected_path_component(".env.x"));
  EXPECT_TRUE(is_protected_path_component(".quillmoret-prompt-"));
  EXPECT_FALSE(is_protected_path_component(".GIT"));
  EXPECT_FALSE(is_protected_path_component(".envrc"));
  EXPECT_FALSE(is_protected_path_component("git"));
}

}  // namespace
}  // namespace qm::cloud_bridge
