/*
 * Checks the added and deleted line counts of worktrees, from the counter for a single untracked
 * file up to the diffStats member of a snapshot answer. The snapshot tests build real git
 * repositories, call the service through its methods and pick one worktree out of the returned
 * document. Where files or refs change after a first snapshot, a hint marks the worktree dirty
 * before the next one is compared. The later tests fix which commit a worktree is compared with:
 * its own HEAD, a merge base or a recorded base.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "repo_fixture.h"
#include "worktree_status/computation.h"
#include "worktree_status/service_state.h"

namespace qm::test {
namespace {

namespace ws = worktree_status;

// A worktree that is not listed adds a test failure, because the null returned for it would
// otherwise look like one that has not been measured.
Json diff_of(const Json& doc, const std::string& path) {
  for (const auto& wt : doc["worktrees"])
    if (wt["path"] == path) return wt["diffStats"];
  ADD_FAILURE() << "no worktree " << path;
  return nullptr;
}

Json stats(uint64_t a, uint64_t d) { return Json{{"additions", a}, {"deletions", d}}; }

// The wait time gives the service room to finish measuring before it answers. Members of extra
// replace the defaults of the same name, and a failed call is reported and gives a null document.
Json measured_snapshot(MethodCaller& caller, const std::string& repo, Json extra = Json::object()) {
  Json params = {{"repo", repo}, {"maxWaitMs", 20000}};
  params.update(extra);
  RpcResult r = caller.call("git/worktreeStatusSnapshot", params);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().data.value_or(""));
  return r.ok() ? r.value() : Json();
}

TEST(UntrackedLines, CountingRules) {
  TempDir dir("qmwtlines");
  // An unterminated last line counts, so "a\nb\nc" has 3. The binary case passes its length of 4
  // because a plain C string would end at the zero byte. The 2 MiB file has no newline and would
  // count as 1 if it were read, so its 0 shows the size limit; 1048575 + 1 bytes is exactly 1 MiB
  // and is still counted.
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t lines;
  } cases[] = {
      {"three-no-newline", "a\nb\nc", 3},
      {"two-with-newline", "a\nb\n", 2},
      {"empty", "", 0},
      {"binary", std::string("a\0b\n", 4), 0},
      {"big", std::string(2 * 1024 * 1024, 'x'), 0},
      {"exactly-one-mib", std::string(1048575, 'x') + "\n", 1},
  };
  for (const auto& c : cases) {
    write_text(dir.file(c.name), c.bytes);
    EXPECT_EQ(ws::count_untracked_lines(dir.file(c.name)), c.lines) << c.name;
  }
  // A file that vanished before it could be counted gives zero, not an error.
  EXPECT_EQ(ws::count_untracked_lines(dir.file("missing")), 0u);
  // A FIFO among the untracked files must not block the measurement.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  // An ordinary blocking open of a FIFO for reading waits for a writer, and there is none here.
  EXPECT_EQ(ws::count_untracked_lines(dir.file("fifo")), 0u);
}

TEST(DiffStats, TrackedUntrackedBinaryAndLargeFiles) {
  RepoFixture repo;
  write_text(repo.main + "/bin.dat", std::string("\0\1\2", 3));
  // The binary file is committed first so that its later change goes through the tracked
  // comparison and not the untracked counter.
  repo.git("add bin.dat && git commit -q -m bin");
  write_text(repo.main + "/a.txt", "one\nTWO\nthree\n");           // +2 -1
  write_text(repo.main + "/bin.dat", std::string("\0\1\2\3", 4));  // binary: counts nothing
  write_text(repo.main + "/new.txt", "x\ny\nz");                    // 3 lines, no final newline
  write_text(repo.main + "/new2.txt", "x\n");                       // 1 line
  write_text(repo.main + "/big.txt", std::string(2 * 1024 * 1024, 'y') + "\n");  // too large
  MethodCaller caller;
  Json doc = measured_snapshot(caller, repo.main);
  EXPECT_EQ(doc["includesDiffStats"], true);
  // Additions are 2 from a.txt, 3 from new.txt and 1 from new2.txt, 6 in all. The one deletion is
  // the replaced line of a.txt.
  EXPECT_EQ(diff_of(doc, repo.main), stats(2 + 3 + 1, 1));

  // Unchanged files keep their cached counts; a changed one is counted again.
  write_text(repo.main + "/new2.txt", "x\nx\nx\n");
  // The hint marks the worktree for a new measurement. Only new2.txt differs, from 1 line to 3, so
  // the additions go from 6 to 8.
  ASSERT_TRUE(caller.call("git/worktreeStatusHint", {{"repo", repo.main}, {"dirtyWorktrees", {repo.main}}}).ok());
  doc = measured_snapshot(caller, repo.main);
  EXPECT_EQ(diff_of(doc, repo.main), stats(2 + 3 + 3, 1));
}

TEST(DiffStats, WithoutStatisticsThereAreNoKeysAndUnmeasuredIsNull) {
  RepoFixture repo;
  // A merge marker keeps the worktree busy, so it is never counted here.
  write_text(repo.main + "/.git/MERGE_HEAD", repo.head(repo.main) + "\n");
  MethodCaller caller;
  RpcResult off = caller.call("git/worktreeStatusSnapshot", {{"repo", repo.main}, {"includeDiffStats", false}});
  ASSERT_TRUE(off.ok());
  // The key is absent when statistics were not asked for, while a null value means asked for but
  // not known. Clients can tell the two apart.
  EXPECT_FALSE(off.value()["worktrees"][0].contains("diffStats"));
  EXPECT_EQ(off.value()["includesDiffStats"], false);
  // A string is refused, not read as either.
  RpcResult mistyped = caller.call("git/worktreeStatusSnapshot", {{"repo", repo.main}, {"includeDiffStats", "no"}});
  ASSERT_FALSE(mistyped.ok());
  EXPECT_EQ(mistyped.error().message, "Invalid parameter 'includeDiffStats': expected a boolean");
  // The busy worktree never yields counts, so the short wait keeps this call from lasting long.
  RpcResult on = caller.call("git/worktreeStatusSnapshot",
                             {{"repo", repo.main}, {"includeDiffStats", true}, {"maxWaitMs", 5000}});
  ASSERT_TRUE(on.ok());
  EXPECT_EQ(on.value()["includesDiffStats"], true);
  EXPECT_TRUE(on.value()["worktrees"][0]["diffStats"].is_null());
}

// A repository without a first commit has no HEAD to compare with. That must be stored as a
// finished result, unlike the merge case, which counts as busy.
TEST(DiffStats, UnbornHeadIsUnavailableAndNotBusy) {
  TempDir dir("qmwtunborn");
  std::string fresh = dir.path() + "/fresh";
  run_shell("git init -q " + fresh + " && echo hi > " + fresh + "/x.txt");
  MethodCaller caller;
  Json doc = measured_snapshot(caller, fresh);
  // The path is taken from the answer itself, since the service may spell the temporary directory
  // differently.
  EXPECT_TRUE(diff_of(doc, doc["worktrees"][0]["path"]).is_null());
  auto& service = *caller.state->worktree_status_service;
  // The service's threads change this state too, so the lock is held while the reference into it
  // is in use.
  std::lock_guard lock(service.state_lock);
  const auto& state = service.repositories.begin()->second.worktrees.begin()->second;
  EXPECT_EQ(state.diff, ws::DiffStatsResult::unavailable());
  EXPECT_EQ(state.busy_streak, 0u);
  // An unavailable result still counts as a successful measurement.
  EXPECT_TRUE(state.last_success.has_value());
}

// History: c0 has two lines in a.txt, c1 adds a third, feat starts at c1, and main then gains c2
// while feat gains f.txt with two lines. Comparing with the tip of main would also show the four
// lines of main-only.txt as deleted, which the merge base avoids.
TEST(DiffStats, LinkedWorktreeComparedWithMergeBaseOfItsTarget) {
  RepoFixture repo;
  std::string c0 = repo.head(repo.main);
  write_text(repo.main + "/a.txt", "one\ntwo\nthree\n");
  repo.git("commit -q -am c1");
  std::string feat = repo.root + "/feat";
  repo.git("worktree add -q -b feat " + feat);
  write_text(repo.main + "/main-only.txt", "m\nm\nm\nm\n");
  repo.git("add main-only.txt && git commit -q -m c2");  // main moves on: not in feat's count
  write_text(feat + "/f.txt", "f\nf\n");
  run_shell("cd " + feat + " && git add f.txt && git commit -q -m feat");

  MethodCaller caller;
  Json targets = {{"targetBranchesByBranch", {{"feat", "main"}}}};
  // Local branch: merge base is c1, so only feat's two lines count.
  EXPECT_EQ(diff_of(measured_snapshot(caller, repo.main, targets), feat), stats(2, 0));

  // The remote-tracking branch wins when it exists: merge base with it is c0.
  repo.git("update-ref refs/remotes/origin/main " + c0);
  ASSERT_TRUE(caller.call("git/worktreeStatusHint", {{"repo", repo.main}, {"dirtyWorktrees", {feat}}}).ok());
  // From c0 the count is the third line of a.txt plus the two of f.txt, so 3. Each try takes a new
  // snapshot, so counts made before the ref appeared may be seen first.
  EXPECT_TRUE(eventually([&] { return diff_of(measured_snapshot(caller, repo.main, targets), feat) == stats(3, 0); },
                         std::chrono::seconds(20)));

  // The main worktree is compared with its own HEAD unless asked otherwise.
  Json doc = measured_snapshot(caller, repo.main, targets);
  EXPECT_EQ(diff_of(doc, repo.main), stats(0, 0));
  EXPECT_EQ(doc["comparesMainWorktreeToBase"], false);
}

TEST(DiffStats, RecordedBaseNewerThanMergeBaseIsUsed) {
  RepoFixture repo;
  std::string feat = repo.root + "/feat";
  repo.git("worktree add -q -b feat " + feat);
  write_text(feat + "/one.txt", "1\n");
  run_shell("cd " + feat + " && git add one.txt && git commit -q -m one");
  std::string recorded = repo.head(feat);
  write_text(feat + "/two.txt", "2\n2\n");
  run_shell("cd " + feat + " && git add two.txt && git commit -q -m two");
  repo.git("config branch.feat.quillmoret-base-commit " + recorded +
           " && git config branch.feat.quillmoret-base-name main");
  MethodCaller caller;
  EXPECT_EQ(diff_of(measured_snapshot(caller, repo.main), feat), stats(2, 0));
}

}  // namespace
}  // namespace qm::test
