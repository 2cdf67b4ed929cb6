/*
 * Runs the git query methods by their RPC names against real repositories and compares the JSON
 * they return. Each test first builds a history with commit_file and plain git commands in repo_,
 * with origin_ as its remote, and then asks about it through ok, which hands back the result, or
 * through call, whose failure is checked with expect_git_error or expect_invalid. That split
 * matters: a bad parameter and a failing git command are different kinds of error. The order of
 * the setup commands decides the expected values, so moving a commit, add or fetch changes what a
 * later assertion should say.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_test_fixture.h"

namespace qm::test {
namespace {

using ::testing::ElementsAre;

class GitQueryTest : public GitRepoTest {};

// Builds one expected item of a staged or unstaged list. The old path defaults to JSON null rather
// than being left out, so a plain change matches only if the answer carries an oldPath key holding
// null.
Json entry(const std::string& path, const std::string& status, Json old_path = nullptr) {
  return Json{{"path", path}, {"status", status}, {"oldPath", old_path}};
}

TEST_F(GitQueryTest, StatusAheadBehindAndCleanTree) {
  commit_file("a", "1", "base");
  // The -u sets the upstream of main; ahead and behind are counted against it, so without it there
  // would be nothing to compare with.
  git(repo_, {"push", "-q", "-u", "origin", "main"});
  // origin gets one commit we lack; we make two it lacks.
  std::string other = dir_.file("other");
  git(dir_.path(), {"clone", "-q", origin_, other});
  commit_file("b", "2", "theirs", other);
  git(other, {"push", "-q", "origin", "main"});
  commit_file("c", "3", "ours 1");
  commit_file("d", "4", "ours 2");
  // Git compares with the local copy of the remote branch, so the commit pushed from the other
  // clone counts only after this fetch. Then main has "ours 1" and "ours 2" on its side and
  // "theirs" on the other: ahead 2, behind 1.
  git(repo_, {"fetch", "-q", "origin"});

  Json status = ok("git/status", {{"repo", repo_}});
  // The whole object is compared, so an extra key would fail too, and a clean tree must give empty
  // arrays, not missing or null lists.
  EXPECT_EQ(status, (Json{{"branch", "main"}, {"ahead", 2}, {"behind", 1}, {"staged", Json::array()},
                          {"unstaged", Json::array()}, {"untracked", Json::array()}}));

  // `path` names the repository when `repo` is absent.
  EXPECT_EQ(ok("git/status", {{"path", repo_}})["ahead"], 2);

  // A detached HEAD has no upstream, so ahead drops to 0 although the same two commits are still
  // unpushed.
  git(repo_, {"checkout", "-q", "--detach"});
  status = ok("git/status", {{"repo", repo_}});
  EXPECT_EQ(status["branch"], "HEAD");
  EXPECT_EQ(status["ahead"], 0);
}

TEST_F(GitQueryTest, StatusEveryKindOfChangeWithAwkwardNames) {
  // Each name can break a careless reader of git's output or command line: spaces, quotes and
  // non-ASCII bytes that git may escape, a leading dash that looks like an option, and an arrow
  // that looks like a rename.
  const std::string odd[] = {"with space.txt", "quote\"d 'x'.txt", "caf\xc3\xa9 \xe2\x9c\x93.txt", "-leading.txt",
                             "a -> b.txt"};
  for (const auto& name : odd) write(name, "old\n");
  write("modified.txt", "old\n");
  write("deleted.txt", "old\n");
  // No other file has this content, so git can pair the new name with this path alone when it
  // looks for the rename.
  write("renamed-from.txt", "rename me please, I am long enough\n");
  // The double dash and the dot let git find "-leading.txt" itself; passed as an argument, that
  // name could be taken for an option.
  git(repo_, {"add", "--", "."});
  git(repo_, {"commit", "-q", "-m", "base"});

  for (const auto& name : odd) write(name, "new\n");
  write("modified.txt", "new\n");
  // Removing the file behind git's back leaves it in the index, so it shows as an unstaged
  // deletion, while git mv below updates the index as well and gives a staged rename.
  std::filesystem::remove(repo_ + "/deleted.txt");
  git(repo_, {"mv", "renamed-from.txt", "renamed to.txt"});
  write("added.txt", "fresh\n");
  git(repo_, {"add", "--", "added.txt", "a -> b.txt"});
  // Writing again after the add makes the index differ from HEAD and the file differ from the
  // index, so added.txt must appear in both lists, as "added" and as "modified".
  write("added.txt", "fresh and changed\n");  // AM
  write("untracked \xc3\xbc.txt", "u\n");
  write("-untracked", "u\n");

  Json status = ok("git/status", {{"repo", repo_}});
  EXPECT_EQ(status["branch"], "main");
  // ElementsAre also checks order. The lists are sorted by the bytes of the path, so "-" comes
  // before "u", and a renamed file is placed by its new name.
  EXPECT_THAT(status["untracked"], ElementsAre("-untracked", "untracked \xc3\xbc.txt"));
  EXPECT_THAT(status["staged"], ElementsAre(entry("a -> b.txt", "modified"), entry("added.txt", "added"),
                                            entry("renamed to.txt", "renamed", "renamed-from.txt")));
  // "a -> b.txt" is missing here because its whole change was staged and the file was not touched
  // afterwards.
  EXPECT_THAT(status["unstaged"],
              ElementsAre(entry("-leading.txt", "modified"), entry("added.txt", "modified"),
                          entry("caf\xc3\xa9 \xe2\x9c\x93.txt", "modified"), entry("deleted.txt", "deleted"),
                          entry("modified.txt", "modified"), entry("quote\"d 'x'.txt", "modified"),
                          entry("with space.txt", "modified")));
}

TEST_F(GitQueryTest, StatusWithoutCommitsAndOutsideARepository) {
  write("first.txt", "x");
  Json status = ok("git/status", {{"repo", repo_}});
  // Before the first commit HEAD already names main although that branch has no commit yet, so
  // status must not depend on HEAD resolving to one.
  EXPECT_EQ(status["branch"], "main");
  EXPECT_THAT(status["untracked"], ElementsAre("first.txt"));
  expect_git_error(call("git/status", {{"repo", dir_.file("missing")}}), "cannot change to");
}

TEST_F(GitQueryTest, DiffForms) {
  commit_file("f.txt", "one\ntwo\nthree\nfour\nfive\nsix\nseven\neight\n", "first");
  std::string second = commit_file("f.txt", "one\ntwo\nthree\nfour\nFIVE\nsix\nseven\neight\n", "second");
  write("f.txt", "ONE\ntwo\nthree\nfour\nFIVE\nsix\nseven\neight\n");
  write("g.txt", "g\n");
  git(repo_, {"add", "g.txt"});

  std::string worktree = ok("git/diff", {{"repo", repo_}})["diff"];
  EXPECT_NE(worktree.find("+ONE"), std::string::npos);
  // g.txt is the same in the worktree and the index, so a plain diff has nothing to say about it.
  EXPECT_EQ(worktree.find("g.txt"), std::string::npos);

  std::string staged = ok("git/diff", {{"repo", repo_}, {"staged", true}})["diff"];
  EXPECT_NE(staged.find("+g"), std::string::npos);
  EXPECT_EQ(staged.find("ONE"), std::string::npos);

  std::string range = ok("git/diff", {{"repo", repo_}, {"from", "HEAD~1"}, {"to", "HEAD"}, {"contextLines", 0}})["diff"];
  EXPECT_NE(range.find("-five\n+FIVE\n"), std::string::npos);
  EXPECT_EQ(range.find("\n six"), std::string::npos);  // no context lines
  EXPECT_NE(range.find("@@ -5 +5 @@"), std::string::npos);

  // `to` alone adds no revision (worktree against index) but its context setting applies.
  std::string to_only = ok("git/diff", {{"repo", repo_}, {"to", second}, {"contextLines", 0}})["diff"];
  EXPECT_NE(to_only.find("-one\n+ONE"), std::string::npos);
  EXPECT_EQ(to_only.find("two"), std::string::npos);
  // Without from/to the context setting has no effect.
  EXPECT_NE(ok("git/diff", {{"repo", repo_}, {"contextLines", 0}})["diff"].get<std::string>().find("two"),
            std::string::npos);

  // With `repo` present, `path` is the file.
  std::string one_file = ok("git/diff", {{"repo", repo_}, {"staged", true}, {"path", "f.txt"}})["diff"];
  // f.txt has no staged change, but g.txt does; an empty answer shows that the path narrowed the
  // diff and was not ignored.
  EXPECT_EQ(one_file, "");

  expect_invalid(call("git/diff", {{"repo", repo_}, {"noIndex", true}}), "Path is required for no-index diff");
  // git diff --no-index exits with 1 when it finds differences, so that exit status has to be
  // accepted as a normal answer here.
  std::string no_index = ok("git/diff", {{"repo", repo_}, {"noIndex", true}, {"path", "g.txt"}})["diff"];
  EXPECT_NE(no_index.find("+g"), std::string::npos);

  expect_git_error(call("git/diff", {{"repo", repo_}, {"from", "no-such-rev"}}), "no-such-rev");
}

TEST_F(GitQueryTest, DiffOutputLimit) {
  commit_file("f.txt", "a\n", "first");
  // A limit of 0 is a real limit, not "unlimited": a clean tree prints 0 bytes and passes, while
  // any output at all fails, as the next call shows.
  EXPECT_EQ(ok("git/diff", {{"repo", repo_}, {"maximumOutputBytes", 0}})["diff"], "");
  write("f.txt", "b\n");
  expect_git_error(call("git/diff", {{"repo", repo_}, {"maximumOutputBytes", 0}}),
                   "git output exceeds requested maximumOutputBytes");
  std::string full = ok("git/diff", {{"repo", repo_}})["diff"];
  // The limit is inclusive: output of exactly full.size() bytes passes, and one byte less gives an
  // error instead of a shortened diff.
  EXPECT_EQ(ok("git/diff", {{"repo", repo_}, {"maximumOutputBytes", full.size()}})["diff"], full);
  expect_git_error(call("git/diff", {{"repo", repo_}, {"maximumOutputBytes", full.size() - 1}}),
                   "git output exceeds requested maximumOutputBytes");
  // 2^40 does not fit in 32 bits. Cut down to 32 bits it would become 0 and refuse this diff, so
  // the value must keep its full width.
  EXPECT_EQ(ok("git/diff", {{"repo", repo_}, {"maximumOutputBytes", 1ull << 40}})["diff"], full);
  // A negative limit is refused, not read as no limit; a git failure carries git's text.
  expect_invalid(call("git/diff", {{"repo", repo_}, {"maximumOutputBytes", -5}}),
                 "Invalid parameter 'maximumOutputBytes': expected a non-negative integer");
  expect_git_error(call("git/diff", {{"repo", repo_}, {"from", "nope"}, {"maximumOutputBytes", 100}}), "nope");

  // Bytes that are not UTF-8: refused under a limit, replaced without one.
  write("latin1.txt", "caf\xe9\n");
  // The -N records the path without its content, so a plain diff shows the file's line as added.
  git(repo_, {"add", "-N", "latin1.txt"});
  expect_git_error(call("git/diff", {{"repo", repo_}, {"path", "latin1.txt"}, {"maximumOutputBytes", 1000}}),
                   "git output was not valid UTF-8");
  // The lone byte E9 is not valid UTF-8 and comes back as the three bytes EF BF BD, the
  // replacement character.
  EXPECT_NE(ok("git/diff", {{"repo", repo_}, {"path", "latin1.txt"}})["diff"].get<std::string>().find("+caf\xef\xbf\xbd"),
            std::string::npos);
}

TEST_F(GitQueryTest, LogFieldsRangesAndCounts) {
  std::string first;
  // Together with the commit below this makes 26, more than the 20 that git/log returns by
  // default. The first hash is kept as the start of the ranges.
  for (int i = 0; i < 25; ++i) {
    std::string id = commit_file("n.txt", std::to_string(i), "commit " + std::to_string(i));
    if (i == 0) first = id;
  }
  // Pipes in both the author and the subject would shift the fields if the log were split on that
  // character. The variable belongs to the whole process, so it is set again right after the
  // commit.
  setenv("GIT_AUTHOR_NAME", "Pipe | Name", 1);
  commit_file("n.txt", "last", "subject | with | pipes");
  setenv("GIT_AUTHOR_NAME", "Test Author", 1);

  Json commits = ok("git/log", {{"repo", repo_}})["commits"];
  ASSERT_EQ(commits.size(), 20u);
  EXPECT_EQ(commits[0]["message"], "subject | with | pipes");
  EXPECT_EQ(commits[0]["author"], "Pipe | Name");
  EXPECT_EQ(commits[0]["authorEmail"], "author@example.invalid");
  EXPECT_EQ(commits[0]["hash"].get<std::string>().size(), 40u);
  // Searching backwards from position 0 can match only at the start, so this checks that the short
  // hash is a prefix of the full one.
  EXPECT_EQ(commits[0]["hash"].get<std::string>().rfind(commits[0]["shortHash"].get<std::string>(), 0), 0u);
  EXPECT_TRUE(commits[0]["date"].is_number_float());
  EXPECT_GT(commits[0]["date"].get<double>(), 1e9);
  // Commit times are whole seconds, yet the value must still be written as a floating-point
  // number, with ".0" at the end.
  EXPECT_NE(dump_json(commits[0]["date"]).find(".0"), std::string::npos);

  EXPECT_EQ(ok("git/log", {{"repo", repo_}, {"count", 5}, {"from", first}})["commits"].size(), 5u);
  EXPECT_EQ(ok("git/log", {{"repo", repo_}, {"from", first}})["commits"].size(), 25u);  // a range is not limited
  // A count of 0 is taken literally and does not fall back to 20.
  EXPECT_EQ(ok("git/log", {{"repo", repo_}, {"count", 0}})["commits"].size(), 0u);
  EXPECT_EQ(ok("git/log", {{"repo", repo_}, {"targetRef", first}})["commits"].size(), 1u);
  // The range leaves out its start, so first to HEAD holds 25 of the 26 commits, and ending one
  // commit earlier leaves 24.
  EXPECT_EQ(ok("git/log", {{"repo", repo_}, {"from", first}, {"to", "HEAD~1"}})["commits"].size(), 24u);
  // `to` present (even empty) hides `targetRef`.
  EXPECT_EQ(ok("git/log", {{"repo", repo_}, {"to", ""}, {"targetRef", first}})["commits"].size(), 20u);

  commit_file("other.txt", "o", "touches other");
  Json for_file = ok("git/log", {{"repo", repo_}, {"path", "other.txt"}})["commits"];
  ASSERT_EQ(for_file.size(), 1u);
  EXPECT_EQ(for_file[0]["message"], "touches other");
  expect_git_error(call("git/log", {{"repo", dir_.file("missing")}}));
}

TEST_F(GitQueryTest, BranchesAndRemotes) {
  commit_file("a", "1", "first");
  git(repo_, {"branch", "feature/x"});
  git(repo_, {"push", "-q", "origin", "main", "feature/x"});
  git(origin_, {"symbolic-ref", "HEAD", "refs/heads/main"});
  git(repo_, {"remote", "add", "backup", dir_.file("backup.git")});
  // This must follow the push above, which would otherwise go to this address. Fetching still uses
  // the original URL, so the two URLs of origin differ in the answer.
  git(repo_, {"remote", "set-url", "--push", "origin", "ssh://push.invalid/x"});
  git(repo_, {"fetch", "-q", "origin"});
  // Creates the origin/HEAD reference that the list of remote branches is expected to contain.
  git(repo_, {"remote", "set-head", "origin", "main"});

  Json branches = ok("git/branches", {{"repo", repo_}});
  EXPECT_EQ(branches["current"], "main");
  EXPECT_THAT(branches["local"], ElementsAre("feature/x", "main"));
  // With a --format, git prints the remote HEAD as a plain name, not "a -> b".
  EXPECT_THAT(branches["remote"], ElementsAre("origin/HEAD", "origin/feature/x", "origin/main"));

  git(repo_, {"checkout", "-q", "--detach"});
  EXPECT_EQ(ok("git/branches", {{"repo", repo_}})["current"], "HEAD");

  Json remotes = ok("git/remotes", {{"repo", repo_}})["remotes"];
  // One entry per remote, in the order git prints them (by name).
  EXPECT_THAT(remotes, ElementsAre(Json{{"name", "backup"}, {"fetchURL", dir_.file("backup.git")},
                                        {"pushURL", dir_.file("backup.git")}},
                                   Json{{"name", "origin"}, {"fetchURL", origin_}, {"pushURL", "ssh://push.invalid/x"}}));
}

TEST_F(GitQueryTest, ExistenceAndSingleValues) {
  EXPECT_EQ(ok("git/hasCommits", {{"repo", repo_}})["hasCommits"], false);
  // A missing folder answers false here, where git/status and git/log report a git error for it.
  EXPECT_EQ(ok("git/hasCommits", {{"repo", dir_.file("missing")}})["hasCommits"], false);
  std::string first = commit_file("a", "1", "first");
  git(repo_, {"checkout", "-q", "-b", "side"});
  std::string side = commit_file("b", "2", "side");
  git(repo_, {"checkout", "-q", "main"});
  std::string main_tip = commit_file("c", "3", "main");
  EXPECT_EQ(ok("git/hasCommits", {{"repo", repo_}})["hasCommits"], true);

  EXPECT_EQ(ok("git/branchExists", {{"repo", repo_}, {"name", "side"}})["exists"], true);
  EXPECT_EQ(ok("git/branchExists", {{"repo", repo_}, {"branch", "side"}})["exists"], true);
  // A name of the wrong type is refused; the valid branch beside it does not take over.
  expect_invalid(call("git/branchExists", {{"repo", repo_}, {"name", 5}, {"branch", "side"}}),
                 "Invalid parameter 'name': expected a string");
  EXPECT_EQ(ok("git/branchExists", {{"repo", repo_}, {"name", ""}})["exists"], false);
  EXPECT_EQ(ok("git/branchExists", {{"repo", dir_.file("missing")}, {"name", "side"}})["exists"], false);

  // Unlike a branch name, a reference may be a revision expression such as "side~1", the parent of
  // side's tip.
  EXPECT_EQ(ok("git/referenceExists", {{"repo", repo_}, {"name", "side~1"}})["exists"], true);
  EXPECT_EQ(ok("git/referenceExists", {{"repo", repo_}, {"ref", first}})["exists"], true);
  EXPECT_EQ(ok("git/referenceExists", {{"repo", repo_}, {"name", "nope"}})["exists"], false);
  EXPECT_EQ(ok("git/referenceExists", {{"repo", repo_}, {"name", ""}})["exists"], false);

  // side and main each added one commit on top of first, so first is their nearest common
  // ancestor.
  EXPECT_EQ(ok("git/mergeBase", {{"repo", repo_}, {"ref1", "main"}, {"ref2", "side"}})["value"], first);
  expect_invalid(call("git/mergeBase", {{"repo", repo_}, {"ref1", "main"}}), "Both refs are required");
  expect_invalid(call("git/mergeBase", {{"repo", repo_}, {"ref1", "main"}, {"ref2", 3}}),
                 "Invalid parameter 'ref2': expected a string");
  // An orphan branch starts without a parent, so it shares no ancestor with main and there is no
  // merge base to return.
  git(repo_, {"checkout", "-q", "--orphan", "lonely"});
  commit_file("z", "z", "unrelated");
  expect_git_error(call("git/mergeBase", {{"repo", repo_}, {"ref1", "main"}, {"ref2", "lonely"}}));

  EXPECT_EQ(ok("git/commitSHA", {{"repo", repo_}, {"name", "side"}})["value"], side);
  EXPECT_EQ(ok("git/commitSHA", {{"repo", repo_}, {"ref", "main"}})["value"], main_tip);
  expect_invalid(call("git/commitSHA", {{"repo", repo_}}), "Ref is required");
  expect_git_error(call("git/commitSHA", {{"repo", repo_}, {"name", "nope"}}), "nope");
}

}  // namespace
}  // namespace qm::test
