/*
 * Calls the git methods that change a repository by name with JSON parameters, then checks the
 * effect with plain git commands run in the same repository. A call goes through ok when it must
 * succeed, expect_invalid when its parameters must be refused, and expect_git_error when the
 * operation itself must fail. Steps inside a test build on each other: the index, branches,
 * worktrees and refs left by one call are the input of the next, so reordering them changes what
 * is proved. The pull request tests start from a richer setup, with a base and a pull request ref
 * pushed to the remote.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/git_test_fixture.h"

namespace qm::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class GitChangeTest : public GitRepoTest {
 protected:
  // Works on its own copy, so the lower-case SHA or UUID passed in stays available for later
  // comparisons.
  std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(c));
    return s;
  }
  // Returns full ref names, one per line in name order, so a test can compare the whole set as a
  // single string. An empty string means that no ref is left under the prefix.
  std::string refs_under(const std::string& prefix) {
    return git(repo_, {"for-each-ref", "--format=%(refname)", prefix});
  }
};

TEST_F(GitChangeTest, CommitAddStageUnstage) {
  expect_invalid(call("git/commit", {{"repo", repo_}, {"message", ""}}), "Commit message required");
  // This is the first of the two commits counted at the end of the test.
  commit_file("base.txt", "b", "base");
  // git says why on standard output only; the answer carries it.
  expect_git_error(call("git/commit", {{"repo", repo_}, {"message", "nothing staged"}}), "nothing to commit");
  // A present value of the wrong type is refused, never read as the default
  // ("." for the repository, every file for the paths).
  expect_invalid(call("git/commit", {{"repo", repo_}, {"message", 7}}), "Invalid parameter 'message': expected a string");
  expect_invalid(call("git/add", {{"repo", 5}}), "Invalid parameter 'repo': expected a string");
  // No repository is given here, so a type check that came after the defaults would stage files in
  // the folder the test runs from.
  expect_invalid(call("git/add", {{"path", true}}), "Invalid parameter 'path': expected a string");

  // The names cover the top folder, a subfolder and a leading dash, which git would take for an
  // option if it were passed unguarded.
  write("one.txt", "1");
  write("sub/two.txt", "2");
  write("-dash.txt", "3");
  // No paths: everything is staged.
  EXPECT_EQ(ok("git/add", {{"repo", repo_}}), Json::object());
  EXPECT_EQ(ok("git/status", {{"repo", repo_}})["staged"].size(), 3u);

  // One bad element refuses the whole list: "one.txt" stands before the 5 and must still be staged
  // afterwards, which the count of 3 below confirms.
  expect_invalid(call("git/unstage", {{"repo", repo_}, {"paths", {"one.txt", 5, "-dash.txt"}}}),
                 "Invalid parameter 'paths': expected an array of strings");
  expect_invalid(call("git/unstage", {{"repo", repo_}, {"paths", "one.txt"}}),
                 "Invalid parameter 'paths': expected an array of strings");
  EXPECT_EQ(ok("git/status", {{"repo", repo_}})["staged"].size(), 3u);
  EXPECT_EQ(ok("git/unstage", {{"repo", repo_}, {"paths", {"one.txt", "-dash.txt"}}}), Json::object());
  Json status = ok("git/status", {{"repo", repo_}});
  ASSERT_EQ(status["staged"].size(), 1u);
  EXPECT_EQ(status["staged"][0]["path"], "sub/two.txt");
  // Files that were never committed become untracked once unstaged. The order is by byte, and '-'
  // sorts before 'o'.
  EXPECT_THAT(status["untracked"], ElementsAre("-dash.txt", "one.txt"));

  // "git/stage" is the same method; `files` is read when `paths` is absent.
  EXPECT_EQ(ok("git/stage", {{"repo", repo_}, {"files", {"-dash.txt"}}}), Json::object());
  // Read as an option, this message would rewrite the base commit. Read as text, it gives a second
  // commit with "--amend" as its subject, holding sub/two.txt and -dash.txt, while one.txt stays
  // untracked.
  Json out = ok("git/commit", {{"repo", repo_}, {"message", "--amend"}});
  EXPECT_THAT(out["output"].get<std::string>(), HasSubstr("2 files changed"));
  EXPECT_EQ(git(repo_, {"log", "-1", "--format=%s"}), "--amend");
  EXPECT_EQ(git(repo_, {"rev-list", "--count", "HEAD"}), "2");
  expect_git_error(call("git/add", {{"repo", repo_}, {"paths", {"missing.txt"}}}), "missing.txt");
}

TEST_F(GitChangeTest, Checkout) {
  commit_file("a.txt", "1", "first");
  expect_invalid(call("git/checkout", {{"repo", repo_}}), "Branch name required");
  // The valid `ref` does not rescue a `branch` of the wrong type; `ref` counts only when `branch`
  // is absent, as in the switch back to main below.
  expect_invalid(call("git/checkout", {{"repo", repo_}, {"branch", 1}, {"ref", "main"}}),
                 "Invalid parameter 'branch': expected a string");
  expect_invalid(call("git/checkout", {{"repo", repo_}, {"branch", "-f"}}), "Invalid branch name");

  ok("git/checkout", {{"repo", repo_}, {"branch", "topic"}, {"create", true}});
  EXPECT_EQ(git(repo_, {"branch", "--show-current"}), "topic");
  // With `create`, an existing name is an error, not a switch or a reset of that branch.
  expect_git_error(call("git/checkout", {{"repo", repo_}, {"branch", "main"}, {"create", true}}), "already exists");
  ok("git/checkout", {{"repo", repo_}, {"ref", "main"}});
  EXPECT_EQ(git(repo_, {"branch", "--show-current"}), "main");

  // A value naming a file, not a branch, never restores that file.
  write("a.txt", "local edit");
  expect_git_error(call("git/checkout", {{"repo", repo_}, {"branch", "a.txt"}}));
  // The error alone would not be enough: a plain `git checkout a.txt` would put the committed "1"
  // back over this uncommitted edit.
  EXPECT_EQ(slurp(repo_ + "/a.txt"), "local edit");
}

TEST_F(GitChangeTest, WorktreeLifecycleWithBaseKeys) {
  std::string head = commit_file("a.txt", "1", "first");
  expect_invalid(call("git/worktreeAdd", {{"repo", repo_}, {"path", dir_.file("wt")}}),
                 "Worktree path and branch are required");
  expect_invalid(call("git/worktreeAdd", {{"repo", repo_}, {"path", dir_.file("wt")}, {"branch", "--detach"}}),
                 "Invalid branch name");
  // To `git worktree add`, a lone "-" means the previously checked out branch, so it has to be
  // refused as a name.
  expect_invalid(call("git/worktreeAdd", {{"repo", repo_}, {"path", dir_.file("wt")}, {"branch", "b"}, {"baseBranch", "-"}}),
                 "Invalid base branch name");
  expect_invalid(call("git/worktreeRemove", {{"repo", repo_}}), "Worktree path is required");

  // Neither parent folder exists yet, so the call also has to create them.
  std::string wt = dir_.file("nested/deeper/wt");
  EXPECT_EQ(ok("git/worktreeAdd", {{"repo", repo_}, {"path", wt}, {"branch", "feature/one"}, {"baseBranch", "main"},
                                   {"baseBranchName", "  origin/main  "}}),
            Json::object());
  EXPECT_TRUE(exists(wt + "/a.txt"));
  // The two keys have different sources: the commit is the one the new branch starts from, the
  // name is the given `baseBranchName` with its outer blanks trimmed.
  EXPECT_EQ(git(repo_, {"config", "--local", "branch.feature/one.quillmoret-base-commit"}), head);
  EXPECT_EQ(git(repo_, {"config", "--local", "branch.feature/one.quillmoret-base-name"}), "origin/main");

  // A relative path is the repository's, not the daemon's working folder's.
  ASSERT_NE(std::filesystem::current_path(), std::filesystem::path(repo_));
  ok("git/worktreeAdd", {{"repo", repo_}, {"path", "../rel/wt2"}, {"branch", "two"}});
  EXPECT_TRUE(exists(dir_.file("rel/wt2/a.txt")));
  EXPECT_FALSE(exists("../rel"));

  // Detaching one worktree and locking the other lets a single listing cover a main, a locked and
  // a branchless entry.
  git(dir_.file("rel/wt2"), {"checkout", "-q", "--detach"});
  git(repo_, {"worktree", "lock", "--reason", "busy", wt});
  Json list = ok("git/worktreeList", {{"repo", repo_}})["worktrees"];
  ASSERT_EQ(list.size(), 3u);
  // Git reports resolved paths, while the temporary folder may be reached through a symbolic link,
  // hence the canonical form.
  EXPECT_EQ(list[0]["path"], std::filesystem::canonical(repo_).string());
  EXPECT_EQ(list[0]["isMain"], true);
  EXPECT_EQ(list[0]["branch"], "main");
  EXPECT_EQ(list[1]["branch"], "feature/one");
  EXPECT_EQ(list[1]["isLocked"], true);
  EXPECT_EQ(list[1]["lockReason"], "busy");
  // A detached worktree has no branch, so the field is null, but its commit is still reported.
  EXPECT_EQ(list[2]["branch"], nullptr);
  EXPECT_EQ(list[2]["commit"], head);
  EXPECT_TRUE(list[2]["creationDate"].is_number_float());

  // The lock has to go first: git refuses to remove a locked worktree even with a single force, so
  // the untracked file would not be what is tested.
  git(repo_, {"worktree", "unlock", wt});
  write("dirty.txt", "x", wt);
  expect_git_error(call("git/worktreeRemove", {{"repo", repo_}, {"path", wt}}));
  ok("git/worktreeRemove", {{"repo", repo_}, {"path", wt}, {"force", true}});
  EXPECT_FALSE(exists(wt));

  // Deleting the folder directly leaves git's own record of the worktree behind. That record is
  // listed at index 1 as prunable until the prune drops it, leaving just the main worktree.
  std::filesystem::remove_all(dir_.file("rel/wt2"));
  EXPECT_EQ(ok("git/worktreeList", {{"repo", repo_}})["worktrees"][1]["isPrunable"], true);
  ok("git/worktreePrune", {{"repo", repo_}});
  EXPECT_EQ(ok("git/worktreeList", {{"repo", repo_}})["worktrees"].size(), 1u);
}

TEST_F(GitChangeTest, WorktreeAddUndoesItselfWhenTheBaseCannotBeRecorded) {
  commit_file("a.txt", "1", "first");
  std::string wt = dir_.file("wt");
  // The hex escape ends at 'n', so the name holds one control character. It is refused as a base
  // name, and the worktree and branch must both be gone afterwards, as the three checks below
  // show.
  expect_git_error(call("git/worktreeAdd", {{"repo", repo_}, {"path", wt}, {"branch", "topic"},
                                            {"baseBranchName", "bad\x01name"}}),
                   "Cannot record an invalid comparison base name");
  EXPECT_FALSE(exists(wt));
  EXPECT_EQ(git(repo_, {"branch", "--list", "topic"}), "");
  EXPECT_EQ(ok("git/worktreeList", {{"repo", repo_}})["worktrees"].size(), 1u);

  // A blank base name records nothing.
  ok("git/worktreeAdd", {{"repo", repo_}, {"path", wt}, {"branch", "topic"}, {"baseBranchName", "   "}});
  // run_git is used because a missing key makes `git config` fail, and that failure is the
  // expected result. With a blank name the commit is not recorded either.
  EXPECT_FALSE(run_git(repo_, {"config", "--local", "branch.topic.quillmoret-base-commit"}).ok);
  expect_git_error(call("git/worktreeAdd", {{"repo", repo_}, {"path", dir_.file("wt3")}, {"branch", "x"},
                                            {"baseBranch", "no-such-base"}}));
}

// Adds a remote with pull request 7, whose branch and main both start at base_. Tests begin on
// main, which has no conflict with the pull request until a test commits one.
class GitPullRequestTest : public GitChangeTest {
 protected:
  void SetUp() override {
    GitChangeTest::SetUp();
    base_ = commit_file("shared.txt", "line\n", "base");
    // Pushed before the branch is made, so the remote's main stands at base_.
    git(repo_, {"push", "-q", "origin", "main"});
    git(repo_, {"checkout", "-q", "-b", "pr"});
    head_ = commit_file("shared.txt", "pull request line\n", "pr change");
    commit_file("pr-only.txt", "x", "pr file");
    // The commit of pr-only.txt moved the branch past the value stored above, so head_ is read
    // again to hold the tip that is pushed.
    head_ = git(repo_, {"rev-parse", "HEAD"});
    // The remote gets the commits under a pull request ref only, not as a branch named pr.
    git(repo_, {"push", "-q", "origin", "pr:refs/pull/7/head"});
    git(repo_, {"checkout", "-q", "main"});
  }
  std::string base_, head_;
};

TEST_F(GitPullRequestTest, FetchChecksTheHeadAndCleansUp) {
  const std::string message = "Remote, pull request number, and valid head SHA are required";
  // Dropping one digit leaves valid hex of the wrong length, so only the length can cause the
  // refusal.
  expect_invalid(call("git/pullRequestFetch", {{"repo", repo_}, {"remote", "origin"}, {"number", 7},
                                               {"expectedSHA", head_.substr(1)}}), message);
  expect_invalid(call("git/pullRequestFetch", {{"repo", repo_}, {"remote", "origin"}, {"number", 0}, {"expectedSHA", head_}}),
                 message);
  expect_invalid(call("git/pullRequestFetch", {{"repo", repo_}, {"remote", ""}, {"number", 7}, {"expectedSHA", head_}}),
                 message);

  Json fetched = ok("git/pullRequestFetch",
                    {{"repo", repo_}, {"remote", "origin"}, {"number", 7}, {"expectedSHA", upper(head_)}});
  // The upper-case SHA was accepted, so the comparison with the fetched head ignores case.
  EXPECT_EQ(fetched, (Json{{"reference", "refs/remotes/quillmoret/pull/7/head"}}));
  EXPECT_EQ(git(repo_, {"rev-parse", "refs/remotes/quillmoret/pull/7/head"}), head_);

  // The pull request moved on the remote: reported, and the earlier fetch is gone too.
  RpcResult moved = call("git/pullRequestFetch", {{"repo", repo_}, {"remote", "origin"}, {"number", 7}, {"expectedSHA", base_}});
  // base_ is a well-formed SHA but not the head, so it passes the parameter check and fails only
  // once the fetched commit is compared.
  expect_git_error(moved);
  EXPECT_EQ(*moved.error().data, "The pull request changed while it was being fetched (expected " + base_ +
                                     ", fetched " + head_ + "). Retry.");
  EXPECT_EQ(refs_under("refs/remotes/quillmoret/"), "");

  expect_git_error(call("git/pullRequestFetch", {{"repo", repo_}, {"remote", "origin"}, {"number", 8}, {"expectedSHA", head_}}),
                   "refs/pull/8/head");
  EXPECT_EQ(refs_under("refs/remotes/quillmoret/"), "");
}

TEST_F(GitPullRequestTest, RefDelete) {
  // Creates the ref, so that the empty listing at the end proves a deletion.
  ok("git/pullRequestFetch", {{"repo", repo_}, {"remote", "origin"}, {"number", 7}, {"expectedSHA", head_}});
  // Zero and null both count as no number given, while the values in the next loop fail the type
  // check with a different message.
  for (Json number : {Json(0), Json()}) {
    expect_invalid(call("git/pullRequestRefDelete", {{"repo", repo_}, {"number", number}}), "Pull request number is required");
  }
  for (Json number : {Json("7"), Json(-7), Json(7.5)}) {
    expect_invalid(call("git/pullRequestRefDelete", {{"repo", repo_}, {"number", number}}),
                   "Invalid parameter 'number': expected a non-negative integer");
  }
  EXPECT_EQ(ok("git/pullRequestRefDelete", {{"repo", repo_}, {"number", 7}}), Json::object());
  EXPECT_EQ(refs_under("refs/remotes/quillmoret/"), "");
}

TEST_F(GitPullRequestTest, ConflictFiles) {
  const std::string message =
      "Remote, pull request number, valid base branch, and valid base and head SHAs are required";
  // The blanks around "origin" are deliberate: this method trims the remote, whereas
  // git/worktreeBaseFetch refuses " origin".
  Json good = {{"repo", repo_}, {"remote", " origin "}, {"number", 7}, {"baseBranch", "main"},
               {"expectedBaseSHA", base_}, {"expectedHeadSHA", head_}};
  for (auto [key, value] : std::vector<std::pair<std::string, Json>>{{"expectedHeadSHA", head_.substr(1)},
                                                                     {"expectedBaseSHA", "main"},
                                                                     {"baseBranch", "bad..name"},
                                                                     {"baseBranch", ""},
                                                                     {"remote", "  "},
                                                                     {"number", 0}}) {
    // Each round starts from a fresh copy, so exactly one field is wrong and earlier replacements
    // do not add up.
    Json params = good;
    params[key] = value;
    expect_invalid(call("git/pullRequestConflictFiles", params), message);
  }
  EXPECT_EQ(refs_under("refs/remotes/quillmoret/"), "");

  // No conflict: the base has not moved since the pull request branched.
  EXPECT_EQ(ok("git/pullRequestConflictFiles", good), (Json{{"files", Json::array()}}));

  // Main now changes the same line that the pull request changed, which makes a conflict.
  // pr-only.txt exists on one side only and so is not reported later.
  commit_file("shared.txt", "main line\n", "main change");
  std::string moved_base = git(repo_, {"rev-parse", "HEAD"});
  git(repo_, {"push", "-q", "origin", "main"});

  // The base moved during the fetch (expected the old one): both refs go.
  RpcResult stale = call("git/pullRequestConflictFiles", good);
  expect_git_error(stale, "The base branch changed while it was being fetched (expected " + base_);
  EXPECT_EQ(refs_under("refs/remotes/quillmoret/"), "");

  Json current = good;
  current["expectedBaseSHA"] = moved_base;
  EXPECT_EQ(ok("git/pullRequestConflictFiles", current), (Json{{"files", {"shared.txt"}}}));
  // A successful call keeps both refs; the failing call below must remove them again.
  EXPECT_EQ(refs_under("refs/remotes/quillmoret/pull/7/conflicts/"),
            "refs/remotes/quillmoret/pull/7/conflicts/base\nrefs/remotes/quillmoret/pull/7/conflicts/head");

  current["expectedHeadSHA"] = base_;
  expect_git_error(call("git/pullRequestConflictFiles", current), "The pull request head changed");
  EXPECT_EQ(refs_under("refs/remotes/quillmoret/"), "");
}

TEST_F(GitPullRequestTest, WorktreeBaseFetchAndDelete) {
  const std::string message = "Remote and valid branch name are required";
  expect_invalid(call("git/worktreeBaseFetch", {{"repo", repo_}, {"remote", " origin"}, {"branch", "main"}}), message);
  expect_invalid(call("git/worktreeBaseFetch", {{"repo", repo_}, {"remote", "origin"}, {"branch", "a..b"}}), message);
  expect_invalid(call("git/worktreeBaseFetch", {{"repo", repo_}, {"remote", ""}, {"branch", "main"}}), message);

  Json fetched = ok("git/worktreeBaseFetch", {{"repo", repo_}, {"remote", "origin"}, {"branch", "main"}});
  std::string reference = fetched["reference"];
  EXPECT_EQ(fetched["commitSHA"], base_);
  EXPECT_EQ(git(repo_, {"rev-parse", reference}), base_);
  // A failed fetch must leave no ref either, or the final listing would not be empty.
  expect_git_error(call("git/worktreeBaseFetch", {{"repo", repo_}, {"remote", "origin"}, {"branch", "absent"}}));

  const std::string refused = "A valid Quillmoret worktree base ref is required";
  std::string uuid = reference.substr(std::string(kWorktreeBaseRefPrefix).size());
  // Only the exact generated spelling may be deleted: another ref, upper case, braces, an extra
  // path part and a bare prefix are all refused.
  for (std::string bad : {std::string("refs/heads/main"), std::string(kWorktreeBaseRefPrefix) + upper(uuid),
                          std::string(kWorktreeBaseRefPrefix) + "{" + uuid + "}",
                          std::string(kWorktreeBaseRefPrefix) + uuid + "/x", std::string(kWorktreeBaseRefPrefix)}) {
    expect_invalid(call("git/worktreeBaseRefDelete", {{"repo", repo_}, {"reference", bad}}), refused);
  }
  EXPECT_EQ(git(repo_, {"rev-parse", "--verify", "refs/heads/main"}), base_);
  EXPECT_EQ(ok("git/worktreeBaseRefDelete", {{"repo", repo_}, {"reference", reference}}), Json::object());
  EXPECT_EQ(refs_under("refs/quillmoret/"), "");
}

TEST_F(GitChangeTest, FetchesRunWithTheCredentialPromptOff) {
  // The "ssh" program of this remote records what a prompt would see.
  commit_file("a.txt", "1", "first");
  std::string probe = dir_.file("probe.sh");
  std::string seen = dir_.file("seen");
  // The script stores the variable without a newline, so the file reads exactly "0", then exits
  // with 1 so that the fetch fails without any network.
  write("probe.sh", "#!/bin/sh\nprintf '%s' \"$GIT_TERMINAL_PROMPT\" > '" + seen + "'\nexit 1\n", dir_.path());
  chmod(probe.c_str(), 0755);
  git(repo_, {"config", "core.sshCommand", probe});
  git(repo_, {"remote", "add", "far", "ssh://host.invalid/repo.git"});
  expect_git_error(call("git/worktreeBaseFetch", {{"repo", repo_}, {"remote", "far"}, {"branch", "main"}}));
  EXPECT_EQ(slurp(seen), "0");
  // Without this removal, the second check could pass on the value left by the first fetch.
  std::filesystem::remove(seen);
  expect_git_error(call("git/pullRequestFetch", {{"repo", repo_}, {"remote", "far"}, {"number", 1},
                                                 {"expectedSHA", std::string(40, 'a')}}));
  EXPECT_EQ(slurp(seen), "0");
  EXPECT_EQ(refs_under("refs/"), "refs/heads/main");
}

}  // namespace
}  // namespace qm::test
