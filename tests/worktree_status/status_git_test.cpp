#include <sys/resource.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "repo_fixture.h"
#include "worktree_status/status_git.h"

namespace qm::worktree_status {
namespace {

using test::RepoFixture;

TEST(StatusGit, AllowedExitCodesAndTrimmedErrors) {
  RepoFixture repo;
  // `config --get` of a missing key exits 1.
  EXPECT_FALSE(run_status_git(repo.main, {"config", "--get", "no.such"}).ok);
  StatusGitResult allowed = run_status_git(repo.main, {"config", "--get", "no.such"}, {{1}, false});
  EXPECT_TRUE(allowed.ok);
  EXPECT_EQ(allowed.output, "");

  StatusGitResult err = run_status_git(repo.main, {"-c", "alias.boom=!printf '  boom  \\n' >&2; echo out; exit 3", "boom"},
                                       {{1, 2}, false});
  EXPECT_FALSE(err.ok);
  EXPECT_EQ(err.error, "boom");

  // A NUL byte would cut the repository or an argument short: not run.
  EXPECT_EQ(run_status_git(repo.main + std::string(1, '\0') + "x", {"status"}).error, system_error_text(EINVAL));
  EXPECT_FALSE(run_status_git(repo.main, {"rev-parse", std::string("HEAD\0x", 6)}).ok);
}

TEST(StatusGit, SignalDeathFailsWhateverTheAllowedCodes) {
  RepoFixture repo;
  std::vector<int> every;
  for (int i = 1; i < 256; ++i) every.push_back(i);
  // The alias runs in a shell that git waits for; git itself is killed here.
  StatusGitResult r = run_status_git(repo.main, {"-c", "alias.die=!kill -9 $PPID", "die"}, {every, false});
  EXPECT_FALSE(r.ok);
}

TEST(StatusGit, FeedsStandardInputInFull) {
  RepoFixture repo;
  std::string head = repo.head(repo.main);
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += head + "^{commit}\n";  // far more than a pipe holds
  StatusGitResult r = run_status_git(repo.main, {"cat-file", "--batch-check=%(objecttype)"}, lines, {});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 3000);
  EXPECT_EQ(r.output.substr(0, 7), "commit\n");
  // git ending before reading everything is not a failure by itself.
  StatusGitResult early = run_status_git(repo.main, {"rev-parse", "HEAD"}, lines, {});
  EXPECT_TRUE(early.ok);
}

TEST(StatusGit, LowerPriorityAndNoOptionalLocks) {
  RepoFixture repo;
  const std::vector<std::string> probe = {"-c", "alias.probe=!cut -d' ' -f19 /proc/$$/stat; echo $GIT_OPTIONAL_LOCKS",
                                          "probe"};
  StatusGitResult low = run_status_git(repo.main, probe, {{}, true});
  StatusGitResult normal = run_status_git(repo.main, probe, {{}, false});
  ASSERT_TRUE(low.ok && normal.ok);
  EXPECT_EQ(low.output, "10\n0\n");
  EXPECT_EQ(normal.output, std::to_string(getpriority(PRIO_PROCESS, 0)) + "\n0\n");
}

TEST(StatusGit, StartFailureIsReported) {
  StatusGitResult r = run_status_git("/nonexistent-folder-for-test", {"status"});
  EXPECT_FALSE(r.ok);
  EXPECT_FALSE(r.error.empty());
}

}  // namespace
}  // namespace qm::worktree_status
