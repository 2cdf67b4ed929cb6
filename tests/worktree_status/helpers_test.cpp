/*
 * Checks the small helpers that need no repository: expanding and validating git names, choosing a
 * base branch, parsing the worktree list, reading options and hashing. Most take plain text or
 * JSON and are compared with literal results. The base branch choice asks about refs through a
 * callback, so the tests can state which refs exist without running git.
 */
#include <gtest/gtest.h>

#include "git/git_command.h"
#include "worktree_status/options.h"
#include "worktree_status/siphash.h"

namespace qm::worktree_status {
namespace {

TEST(GitNames, RefNameExpansionsAndRemoteForms) {
  // Blanks are trimmed first. A name without a slash is tried as a local branch, then under
  // origin, then as written.
  EXPECT_EQ(parse_ref_name("  main "), (std::vector<std::string>{"refs/heads/main", "refs/remotes/origin/main", "main"}));
  // With a slash the name may be a local branch or a branch of the remote "up", and the local
  // reading comes first.
  EXPECT_EQ(parse_ref_name("up/dev"), (std::vector<std::string>{"refs/heads/up/dev", "refs/remotes/up/dev", "up/dev"}));
  EXPECT_EQ(parse_ref_name("refs/tags/v1"), (std::vector<std::string>{"refs/tags/v1"}));
  EXPECT_TRUE(parse_ref_name("   ").empty());
  EXPECT_EQ(qualify_remote_ref("main", true), (std::vector<std::string>{"origin/main", "main"}));
  EXPECT_EQ(qualify_remote_ref("main", false), (std::vector<std::string>{"main"}));
  std::string id(40, 'a');
  // A full object id is no branch name, so it gets no origin form even when remote forms are asked
  // for.
  EXPECT_EQ(qualify_remote_ref(id, true), (std::vector<std::string>{id}));
}

TEST(GitNames, ObjectIdsAndPrintableNames) {
  EXPECT_TRUE(is_git_object_id(std::string(40, 'f')));
  EXPECT_TRUE(is_git_object_id(std::string(64, '0')));
  EXPECT_FALSE(is_git_object_id(std::string(41, 'a')));
  // The length of 40 is right here, so only the "g", which is no hex digit, causes the refusal.
  EXPECT_FALSE(is_git_object_id(std::string(39, 'a') + "g"));
  EXPECT_TRUE(is_printable_name("origin/main"));
  EXPECT_FALSE(is_printable_name(""));
  EXPECT_FALSE(is_printable_name("a\tb"));
  EXPECT_FALSE(is_printable_name(std::string(1025, 'x')));
}

TEST(GitNames, DetectBaseBranchOrder) {
  // The returned check holds its own copy of the set, so it stays valid after the argument is
  // gone.
  auto only = [](std::set<std::string> refs) {
    return [refs](const std::string& r) { return refs.count(r) > 0; };
  };
  // Stored name first, then default, then the usual list, then the fallback.
  EXPECT_EQ(detect_base_branch("dev", "main", std::nullopt, only({"refs/heads/dev", "refs/heads/main"})), "dev");
  EXPECT_EQ(detect_base_branch("gone", " main ", std::nullopt, only({"refs/heads/main"})), "main");
  // "trunk" exists only as a remote branch, yet it comes before the fallback "feature".
  EXPECT_EQ(detect_base_branch(std::nullopt, std::nullopt, "feature", only({"refs/remotes/origin/trunk"})), "trunk");
  EXPECT_EQ(detect_base_branch(std::nullopt, std::nullopt, " feature ", only({})), "feature");
  // "HEAD" names no branch, so as a fallback it gives no result at all.
  EXPECT_EQ(detect_base_branch(std::nullopt, std::nullopt, "HEAD", only({})), std::nullopt);
}

TEST(GitNames, PorcelainWorktreeList) {
  // A blank line ends each record, and the first record is the main worktree. A bare "locked" line
  // has no reason, so isLocked and lockReason have to be checked separately.
  std::string text =
      "worktree /r/main\nHEAD 1111111111111111111111111111111111111111\nbranch refs/heads/main\n\n"
      "worktree /r/locked\nHEAD 2222222222222222222222222222222222222222\nbranch refs/heads/feat\nlocked on usb stick\n\n"
      "worktree /r/bare-lock\nHEAD 3333333333333333333333333333333333333333\ndetached\nlocked\nprunable gitdir file points to non-existent location\n\n";
  auto list = parse_worktree_list(text);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["isMain"], true);
  EXPECT_EQ(list[0]["branch"], "main");
  EXPECT_EQ(list[1]["isMain"], false);
  EXPECT_EQ(list[1]["lockReason"], "on usb stick");
  EXPECT_EQ(list[1]["isLocked"], true);
  // A detached worktree has no branch line, which gives null and not an empty string.
  EXPECT_TRUE(list[2]["branch"].is_null());
  EXPECT_TRUE(list[2]["lockReason"].is_null());
  EXPECT_EQ(list[2]["isLocked"], true);
  EXPECT_EQ(list[2]["isPrunable"], true);
  // Folders that do not exist have no creation date.
  EXPECT_TRUE(list[2]["creationDate"].is_null());
}

TEST(Options, ReadingIsLenient) {
  // Bad values are dropped one by one and do not spoil the rest: the number 3 and the empty target
  // vanish while feat stays. The text "true" is not a boolean, so the flag keeps its default of
  // false.
  Json params = {{"storedMainBranch", "  dev "},
                 {"defaultMainBranch", "   "},
                 {"targetBranchesByBranch", {{"feat", " main "}, {"x", 3}, {"y", ""}}},
                 {"compareMainWorktreeToBase", "true"}};
  WorktreeStatusOptions o = parse_worktree_status_options(params);
  EXPECT_EQ(o.stored_main_branch, "dev");
  EXPECT_EQ(o.default_main_branch, std::nullopt);
  EXPECT_EQ(o.target_branches, (std::map<std::string, std::string>{{"feat", "main"}}));
  EXPECT_FALSE(o.compare_main_worktree_to_base);
  EXPECT_TRUE(parse_worktree_status_options(Json{{"compareMainWorktreeToBase", true}}).compare_main_worktree_to_base);
  // Null is accepted and gives an empty map.
  EXPECT_TRUE(parse_target_branches(nullptr).empty());
}

TEST(SipHash, KnownVectorsOfTheOneThreeVariant) {
  // SipHash-1-3 with a zero key.
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
  EXPECT_NE(siphash13("a"), siphash13("b"));
}

}  // namespace
}  // namespace qm::worktree_status
