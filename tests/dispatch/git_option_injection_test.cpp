// Request values that begin with "-" must never reach git as options: every
// method taking a revision, branch, remote or path is called with values
// that would make git write a file elsewhere, and nothing appears there.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/git_test_fixture.h"

namespace qm::test {
namespace {

// Keeps a separate folder that no request should touch, next to a repository with one pushed
// commit and one local edit.
class GitOptionInjectionTest : public GitRepoTest {
 protected:
  void SetUp() override {
    GitRepoTest::SetUp();
    head_ = commit_file("a.txt", "1\n", "first");
    git(repo_, {"push", "-q", "origin", "main"});
    // The edit stays unstaged on purpose: it gives diff something to print, makes the commit row
    // fail for lack of staged changes, and shows at the end whether a forced checkout discarded
    // it.
    write("a.txt", "2\n");
  }
  // Walks subfolders too, so an entry at any depth under outside_ is found.
  std::vector<std::string> outside_entries() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(outside_.path())) names.push_back(e.path());
    return names;
  }
  TempDir outside_{"qmout"};
  std::string head_;
};

// kInvalid means the parameters were refused, kGitError that the operation failed. kAnything
// leaves the outcome open, because the value may be a legal name or path that matches nothing;
// only the side effects count there.
enum class Expect { kAnything, kInvalid, kGitError };

TEST_F(GitOptionInjectionTest, NoValueIsReadAsAnOption) {
  const std::string out = outside_.path();
  // Read as an option, this value makes commands such as diff and log write their result to a file
  // in the outside folder.
  auto output = [&](const std::string& name) { return "--output=" + out + "/" + name; };
  // For a fetch, this option names the program to run for the other end. The command here would
  // create a file, so running it leaves a visible trace.
  auto upload = [&](const std::string& name) { return "--upload-pack=touch " + out + "/" + name; };
  // Forty hex digits have the shape of a full SHA, so these rows pass that check and the remote or
  // branch value decides the result.
  const std::string sha(40, 'a');

  struct Row {
    std::string method;
    Json params;
    Expect expect;
  };
  // The rows run in order on one repository, and some leave state behind: the "--lock" worktree
  // and the b4 branch settings are read after the loop.
  const std::vector<Row> rows = {
      {"git/status", {{"repo", output("status")}}, Expect::kGitError},
      {"git/diff", {{"repo", repo_}, {"from", output("diff-from")}}, Expect::kGitError},
      {"git/diff", {{"repo", repo_}, {"from", "HEAD"}, {"to", output("diff-to")}}, Expect::kGitError},
      {"git/diff", {{"repo", repo_}, {"to", output("diff-to-only")}}, Expect::kAnything},
      {"git/diff", {{"repo", repo_}, {"path", output("diff-file")}}, Expect::kAnything},
      {"git/diff", {{"repo", repo_}, {"path", output("diff-no-index")}, {"noIndex", true}}, Expect::kAnything},
      {"git/diff", {{"repo", repo_}, {"from", output("diff-limit")}, {"maximumOutputBytes", 100}}, Expect::kGitError},
      {"git/log", {{"repo", repo_}, {"from", output("log-from")}}, Expect::kGitError},
      {"git/log", {{"repo", repo_}, {"to", output("log-to")}}, Expect::kGitError},
      {"git/log", {{"repo", repo_}, {"targetRef", output("log-target")}}, Expect::kGitError},
      {"git/log", {{"repo", repo_}, {"path", output("log-file")}}, Expect::kAnything},
      {"git/branchExists", {{"repo", repo_}, {"name", output("branch-exists")}}, Expect::kAnything},
      {"git/referenceExists", {{"repo", repo_}, {"name", output("ref-exists")}}, Expect::kAnything},
      {"git/referenceExists", {{"repo", repo_}, {"name", "--git-path"}}, Expect::kAnything},
      {"git/mergeBase", {{"repo", repo_}, {"ref1", output("mb")}, {"ref2", "main"}}, Expect::kInvalid},
      {"git/mergeBase", {{"repo", repo_}, {"ref1", "main"}, {"ref2", "--all"}}, Expect::kInvalid},
      {"git/commitSHA", {{"repo", repo_}, {"name", "--git-dir"}}, Expect::kInvalid},
      {"git/commitSHA", {{"repo", repo_}, {"ref", output("sha")}}, Expect::kInvalid},
      {"git/commit", {{"repo", repo_}, {"message", output("commit")}}, Expect::kGitError},
      {"git/add", {{"repo", repo_}, {"paths", {output("add"), "--all"}}}, Expect::kGitError},
      {"git/stage", {{"repo", repo_}, {"files", {"-A"}}}, Expect::kGitError},
      {"git/unstage", {{"repo", repo_}, {"paths", {output("unstage")}}}, Expect::kAnything},
      {"git/checkout", {{"repo", repo_}, {"branch", "-"}}, Expect::kInvalid},
      {"git/checkout", {{"repo", repo_}, {"branch", "--orphan=" + out + "/x"}}, Expect::kInvalid},
      {"git/checkout", {{"repo", repo_}, {"ref", "-f"}}, Expect::kInvalid},
      {"git/checkout", {{"repo", repo_}, {"branch", "-f"}, {"create", true}}, Expect::kInvalid},
      {"git/worktreeAdd", {{"repo", repo_}, {"path", dir_.file("wt1")}, {"branch", "--detach"}}, Expect::kInvalid},
      {"git/worktreeAdd", {{"repo", repo_}, {"path", dir_.file("wt2")}, {"branch", "b2"}, {"baseBranch", "-"}},
       Expect::kInvalid},
      {"git/worktreeAdd", {{"repo", repo_}, {"path", "--lock"}, {"branch", "b3"}}, Expect::kAnything},
      {"git/worktreeAdd",
       {{"repo", repo_}, {"path", dir_.file("wt4")}, {"branch", "b4"}, {"baseBranchName", "--unset-all"}},
       Expect::kAnything},
      {"git/worktreeRemove", {{"repo", repo_}, {"path", "--force"}}, Expect::kAnything},
      {"git/worktreeRemove", {{"repo", repo_}, {"path", output("wt-remove")}}, Expect::kGitError},
      {"git/pullRequestFetch", {{"repo", repo_}, {"remote", upload("pr-fetch")}, {"number", 1}, {"expectedSHA", sha}},
       Expect::kGitError},
      {"git/pullRequestConflictFiles",
       {{"repo", repo_}, {"remote", upload("pr-conflicts")}, {"number", 1}, {"baseBranch", "main"},
        {"expectedBaseSHA", sha}, {"expectedHeadSHA", sha}},
       Expect::kGitError},
      {"git/pullRequestConflictFiles",
       {{"repo", repo_}, {"remote", "origin"}, {"number", 1}, {"baseBranch", output("pr-base")},
        {"expectedBaseSHA", sha}, {"expectedHeadSHA", sha}},
       Expect::kInvalid},
      {"git/worktreeBaseFetch", {{"repo", repo_}, {"remote", upload("base-fetch")}, {"branch", "main"}},
       Expect::kGitError},
      {"git/worktreeBaseFetch", {{"repo", repo_}, {"remote", "origin"}, {"branch", output("base-branch")}},
       Expect::kInvalid},
      {"git/worktreeBaseRefDelete", {{"repo", repo_}, {"reference", "--stdin"}}, Expect::kInvalid},
  };

  for (const auto& row : rows) {
    // Names the method and parameters in a failure message, since all rows share the same checks.
    SCOPED_TRACE(row.method + " " + dump_json(row.params));
    RpcResult r = call(row.method, row.params);
    if (row.expect == Expect::kInvalid) {
      // Has to stop the test on an unexpected success, because the next line reads the error,
      // which exists only on failure.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, rpc_code::kInvalidParams);
    } else if (row.expect == Expect::kGitError) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().code, rpc_code::kOperationFailed);
    }
    // Checked after each row, not once at the end, so the first failure names the row that wrote
    // the file.
    EXPECT_TRUE(outside_entries().empty());
  }

  // Values that were refused or read as names left everything else alone.
  EXPECT_EQ(ok("git/referenceExists", {{"repo", repo_}, {"name", "--git-path"}})["exists"], false);
  // An unmoved HEAD shows that no row made or rewrote a commit on main, and the branch check below
  // that no checkout row switched away.
  EXPECT_EQ(git(repo_, {"rev-parse", "HEAD"}), head_);
  EXPECT_EQ(git(repo_, {"branch", "--show-current"}), "main");
  EXPECT_EQ(slurp(repo_ + "/a.txt"), "2\n");
  // The worktree named "--lock" is a folder inside the repository, not a flag.
  EXPECT_TRUE(exists(repo_ + "/--lock/a.txt"));
  // As an option, this value would delete the key; here it must be stored as the key's text.
  EXPECT_EQ(git(repo_, {"config", "--local", "branch.b4.quillmoret-base-name"}), "--unset-all");
  // Both requests were refused for their branch names, so not even the target folder may have been
  // created.
  for (const auto& name : {"wt1", "wt2"}) EXPECT_FALSE(exists(dir_.file(name))) << name;
}

}  // namespace
}  // namespace qm::test
