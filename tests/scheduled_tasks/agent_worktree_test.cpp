// The worktree of an agent run against real git: a local bare repository as
// origin, clones in several states, the base-branch rules in order, fetches
// that leave no temporary ref, branch slugs and directory choices.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "scheduled_tasks/terminal_worktree.h"
#include "scheduled_tasks/zone.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;

// Returns stdout and stderr together, with the final newline kept, which the comparisons below
// count on. A non-zero exit is recorded as a test failure, but the test goes on with whatever was
// printed.
std::string sh(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command << "\n" << out;
  return out;
}

constexpr const char* kGit = "git -c user.name=t -c user.email=t@t -c init.defaultBranch=main -c protocol.file.allow=always";

// Each test gets a bare origin holding main and develop at the same commit, pushed from the "seed"
// repository. The seed stays in place, so a test can push more commits from it after cloning.
class AgentWorktree : public ::testing::Test {
 protected:
  AgentWorktree() : dir_("qmwt") {
    origin_ = dir_.path() + "/origin.git";
    const std::string seed = dir_.path() + "/seed";
    sh(std::string(kGit) + " init -q --bare " + origin_);
    sh(std::string(kGit) + " init -q " + seed + " && cd " + seed + " && " + kGit + " commit -q --allow-empty -m one && " +
       kGit + " branch develop && " + kGit + " remote add origin " + origin_ + " && " + kGit +
       " push -q origin main develop");
  }
  // A fresh clone has one local branch, main, while develop exists only as origin/develop;
  // origin/HEAD points at main.
  std::string clone(const std::string& name) {
    const std::string path = dir_.path() + "/" + name;
    sh(std::string(kGit) + " clone -q " + origin_ + " " + path);
    return path;
  }
  // A repository of its own with the given local branches (first: checked out).
  std::string local_repo(const std::string& name, const std::vector<std::string>& branches) {
    const std::string path = dir_.path() + "/" + name;
    // The commit has to come before the other branches are made, since git cannot branch from a
    // repository without commits.
    sh(std::string(kGit) + " init -q -b " + branches.front() + " " + path + " && cd " + path + " && " + kGit +
       " commit -q --allow-empty -m one");
    for (size_t i = 1; i < branches.size(); ++i) sh("cd " + path + " && " + kGit + " branch " + branches[i]);
    return path;
  }
  // for-each-ref prints nothing and still exits with 0 when no ref matches, so an empty string
  // means that no temporary ref is left.
  std::string temp_refs(const std::string& repo) { return sh("git -C " + repo + " for-each-ref refs/quillmoret"); }
  // The log sits at a fixed path in the test's folder, which lets log_text() read back what was
  // written through the returned object.
  std::shared_ptr<RunLog> log() {
    std::string error;
    return open_run_log(dir_.path() + "/logs/run.log", &error);
  }
  std::string log_text() { return test::slurp(dir_.path() + "/logs/run.log"); }

  test::TempDir dir_;
  std::string origin_;
};

TEST_F(AgentWorktree, BaseBranchRulesApplyInOrder) {
  const std::string cloned = clone("cloned");  // origin/HEAD -> origin/main
  // Points origin's HEAD away from main, so that the blank spec's "develop" can only come from
  // that HEAD and not from the list of usual names.
  sh("cd " + cloned + " && " + kGit + " remote set-head origin develop");
  const std::string trunk_only = local_repo("trunk-only", {"trunk"});
  // "feature" is checked out and "trunk" is also on the list of names, so the result "dev" shows
  // two things: the names come before the current branch, and dev comes before trunk.
  const std::string named = local_repo("named", {"feature", "dev", "trunk"});
  const std::string current = local_repo("current", {"feature"});
  const std::string detached = local_repo("detached", {"feature"});
  sh("cd " + detached + " && " + kGit + " checkout -q --detach");
  const std::string remote_only = clone("remote-only");
  // git refuses to delete the branch that is checked out, so HEAD is detached first. What remains
  // is origin/main, with no local main and no origin/HEAD.
  sh("cd " + remote_only + " && " + kGit + " remote set-head origin -d && " + kGit + " checkout -q --detach && " + kGit +
     " branch -q -D main");
  // An empty expected value means that no rule found a base branch.
  struct Case {
    const char* name;
    std::optional<std::string> spec;
    std::string repo;
    std::optional<std::string> expected;
  } cases[] = {
      {"spec with origin/", " origin/main ", cloned, "main"},
      {"blank spec", "   ", cloned, "develop"},  // origin's HEAD
      {"only trunk", std::nullopt, trunk_only, "trunk"},
      {"six names in order, local first", std::nullopt, named, "dev"},
      {"a remote-tracking name", std::nullopt, remote_only, "main"},
      {"the current branch", std::nullopt, current, "feature"},
      {"detached, none of the names", std::nullopt, detached, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolve_base_branch(c.spec, c.repo), c.expected);
  }
}

TEST_F(AgentWorktree, StartPointFetchesOnlyWithAnOriginAndWhenAsked) {
  const std::string cloned = clone("cloned");
  // origin moves on after the clone: only a fetch sees the new commit.
  sh("cd " + dir_.path() + "/seed && " + kGit + " commit -q --allow-empty -m two && " + kGit + " push -q origin main");
  // rev-parse prints 40 hex digits and a newline; substr drops the newline so that the hash can be
  // matched inside a log line.
  const std::string new_head = sh("git -C " + dir_.path() + "/seed rev-parse HEAD").substr(0, 40);
  auto run_log = log();

  // With a fetch, the start point is a temporary ref of its own, which the result also gives as
  // comparison_ref. The caller has to remove it with delete_comparison_ref once it is done.
  auto fetched = resolve_worktree_base(cloned, "main", true, *run_log);
  ASSERT_TRUE(fetched.value) << fetched.error;
  EXPECT_EQ(fetched.value->base_label, "origin/main");
  ASSERT_TRUE(fetched.value->comparison_ref);
  EXPECT_EQ(fetched.value->start_ref, *fetched.value->comparison_ref);
  EXPECT_EQ(fetched.value->start_ref.rfind("refs/quillmoret/worktree-base/", 0), 0u);
  EXPECT_NE(log_text().find("[quillmoret] fetched origin/main at " + new_head + "\n"), std::string::npos);
  delete_comparison_ref(*fetched.value, cloned);
  EXPECT_EQ(temp_refs(cloned), "");

  // Without a fetch the existing remote-tracking ref is used directly, so there is no temporary
  // ref to delete.
  auto not_fetched = resolve_worktree_base(cloned, "main", false, *run_log);
  ASSERT_TRUE(not_fetched.value);
  EXPECT_EQ(not_fetched.value->start_ref, "refs/remotes/origin/main");
  EXPECT_FALSE(not_fetched.value->comparison_ref);

  // A failed fetch is only logged; the error returned is the one about the missing branch, and no
  // temporary ref stays behind.
  auto missing = resolve_worktree_base(cloned, "nope", true, *run_log);
  EXPECT_EQ(missing.error, "Base branch nope was not found in " + cloned + ".");
  EXPECT_NE(log_text().find("[quillmoret] fetch of origin/nope failed ("), std::string::npos);
  EXPECT_EQ(temp_refs(cloned), "");

  // A name that would change the refspec is never fetched.
  auto odd = resolve_worktree_base(cloned, "main:refs/heads/x", true, *run_log);
  EXPECT_FALSE(odd.value);
  // Read as a refspec, "main:refs/heads/x" would make git write a local branch x, so the absence
  // of that branch is what counts.
  EXPECT_EQ(sh("git -C " + cloned + " for-each-ref refs/heads/x"), "");

  const std::string local = local_repo("local", {"trunk"});
  // A fetch is asked for, but the repository has no remote: the local branch is used and the label
  // carries no "origin/".
  auto no_origin = resolve_worktree_base(local, "trunk", true, *run_log);
  ASSERT_TRUE(no_origin.value);
  EXPECT_EQ(no_origin.value->start_ref, "refs/heads/trunk");
  EXPECT_EQ(no_origin.value->base_label, "trunk");
}

TEST_F(AgentWorktree, MakesTheWorktreeAndRecordsItsComparisonBase) {
  const std::string cloned = clone("cloned");
  AgentLaunchSpec spec;
  spec.branch_base = " Nightly Review: API/Docs! ";
  auto run_log = log();
  const Instant now{1772366400, 0};  // 2026-03-01T12:00:00Z
  // The title "ignored" must not show up in the name, because branch_base is set. The time stamp
  // uses the given zone: 12:00 UTC is 21:00 in Tokyo, hence 20260301-210000 below.
  auto made = make_run_worktree(cloned, spec, "ignored", now, *load_named_zone("Asia/Tokyo"), *run_log);
  ASSERT_TRUE(made.value) << made.error;
  EXPECT_TRUE(std::regex_match(made.value->branch, std::regex("nightly-review-api/docs-job-20260301-210000-[0-9a-f]{4}")))
      << made.value->branch;
  EXPECT_EQ(fs::path(made.value->path).parent_path(), fs::path(dir_.path() + "/cloned-worktrees"));
  // The branch keeps the slash of "api/docs", but the folder is a single path component, so the
  // slash becomes "-".
  EXPECT_EQ(fs::path(made.value->path).filename().string().rfind("nightly-review-api-docs-job-", 0), 0u);
  EXPECT_EQ(sh("git -C " + made.value->path + " rev-parse --abbrev-ref HEAD"), made.value->branch + "\n");
  EXPECT_EQ(sh("git -C " + cloned + " config --local branch." + made.value->branch + ".quillmoret-base-name"),
            "origin/main\n");
  // Both sides are printed by git with a newline, so they can be compared as they are.
  EXPECT_EQ(sh("git -C " + cloned + " config --local branch." + made.value->branch + ".quillmoret-base-commit"),
            sh("git -C " + cloned + " rev-parse origin/main"));
  EXPECT_EQ(temp_refs(cloned), "");
  EXPECT_NE(log_text().find("[quillmoret] worktree " + made.value->path + " on branch " + made.value->branch +
                            " from origin/main\n"),
            std::string::npos);

  // A failed `git worktree add` after a fetch leaves no temporary ref: the
  // branch cannot be made below an existing branch of the same name.
  sh("cd " + cloned + " && " + kGit + " branch review");
  spec.branch_base = "review/x";
  auto refused = make_run_worktree(cloned, spec, "t", now, absl::UTCTimeZone(), *run_log);
  // Only the beginning is compared, since the rest of the message is git's own text.
  EXPECT_EQ(refused.error.rfind("git worktree add failed: ", 0), 0u) << refused.error;
  EXPECT_EQ(temp_refs(cloned), "");
  // So does a parent folder that cannot be made.
  std::ofstream(dir_.path() + "/a-file") << "x";
  // "a-file" is a regular file, so no folder can be made below it, whatever rights the test runs
  // with.
  spec.worktree_parent_path = dir_.path() + "/a-file/below";
  auto no_parent = make_run_worktree(cloned, spec, "t", now, absl::UTCTimeZone(), *run_log);
  EXPECT_EQ(no_parent.error.rfind("Failed to create " + dir_.path() + "/a-file/below: ", 0), 0u) << no_parent.error;
  EXPECT_EQ(temp_refs(cloned), "");
  // A worktree parent that begins with "-" reaches git as a path.
  spec.branch_base.reset();
  spec.worktree_parent_path = "-dash";
  const fs::path old_cwd = fs::current_path();
  // The relative parent is meant to land inside the clone. The working directory belongs to the
  // whole process, so it is put back before the result is checked.
  fs::current_path(cloned);
  auto dashed = make_run_worktree(cloned, spec, "t", now, absl::UTCTimeZone(), *run_log);
  fs::current_path(old_cwd);
  EXPECT_TRUE(dashed.value) << dashed.error;
}

// Characters outside the allowed set become "-", runs of separators shrink to one, and separators
// at the ends go. "Ünïcode Name" becomes "-n-code-name" and then "n-code-name". The cut at 48
// comes before the last trim: 47 x and " yz" give 47 x and "-", then 47 x. A source with nothing
// left becomes "task".
TEST(BranchSlug, FollowsTheSlugRuleAndGivesValidRefNames) {
  struct Case {
    std::string source;
    std::string slug;
  } cases[] = {
      {"Nightly Review: API/Docs!", "nightly-review-api/docs"},
      {"  Weekly -- cleanup  ", "weekly-cleanup"},
      {"!!!", "task"},
      {"日本語", "task"},
      {"", "task"},
      {"Ünïcode Name", "n-code-name"},
      {"\xC4\xB0zmir", "i-zmir"},  // İ lower-cases to i and a combining dot
      {"a//b/-c-/d", "a/b/c/d"},
      {"trailing.-/", "trailing"},
      {std::string(60, 'x'), std::string(48, 'x')},
      {std::string(47, 'x') + " yz", std::string(47, 'x')},  // the separator is the 48th character
      // Ref-name ruling: no component starting with ".", no "..", no ".lock" ends.
      {".hidden/.x", "hidden/x"},
      {"a..b...c", "a.b.c"},
      {"release.lock/next.lock.lock", "release/next"},
      {"...", "task"},
  };
  for (const Case& c : cases) EXPECT_EQ(branch_slug(c.source), c.slug) << c.source;
  // Without a branch_base the title supplies the slug; instant 0 in UTC gives 19700101-000000, and
  // four hex digits follow.
  EXPECT_TRUE(std::regex_match(make_run_branch_name(std::nullopt, "My Task", Instant{0, 0}, absl::UTCTimeZone()),
                               std::regex("my-task-job-19700101-000000-[0-9a-f]{4}")));
}

TEST(WorktreePath, TakesTheFirstFreeNameThenNumbersThenAUuid) {
  test::TempDir dir("qmwp");
  const std::string repo = dir.path() + "/repo";
  // Slash and backslash both become "-", so the name stays one folder below the parent.
  EXPECT_EQ(choose_worktree_path(repo, "a/b\\c", std::nullopt), dir.path() + "/repo-worktrees/a-b-c");
  // The root has no last path component to name the folder after, so "repository" takes its place.
  EXPECT_EQ(choose_worktree_path("/", "x", std::nullopt), "/repository-worktrees/x");
  const std::string parent = dir.path() + "/parent";
  fs::create_directories(parent + "/x");
  // The blanks around the parent are dropped; "x" exists already, so numbering starts at 2.
  EXPECT_EQ(choose_worktree_path(repo, "x", " " + parent + " "), parent + "/x-2");
  // Takes the names x-2 to x-999, so that the next choice has to fall back to a UUID; the pattern
  // below asks for version 4 and its variant digit.
  for (int n = 2; n <= 999; ++n) fs::create_directory(parent + "/x-" + std::to_string(n));
  const std::string last = choose_worktree_path(repo, "x", parent);
  EXPECT_TRUE(std::regex_match(last, std::regex(parent + "/x-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << last;
  const char* home = std::getenv("HOME");
  // The leading "~" stands for the HOME of this process, so the expected path is built from the
  // same variable.
  EXPECT_EQ(choose_worktree_path(repo, "y", "~/trees"), std::string(home) + "/trees/y");
}

}  // namespace
}  // namespace qm::scheduled_tasks
