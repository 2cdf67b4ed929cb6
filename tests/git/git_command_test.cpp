/*
 * Exercises the git layer from two sides. The GitNames tests and the worktree list test hand
 * literal text to functions that build or judge names, refs and status entries, with a callback or
 * a temporary folder where a lookup is needed. The GitRunTest cases start real child processes:
 * git in the repository repo_, or /bin/sh put in git's place so that a signal, a flood of output
 * or a report on the child itself can be forced. Cases on a real repository first make a commit,
 * since branches and fetches need one to point at.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <fcntl.h>

#include <set>
#include <sstream>

#include "support/git_test_fixture.h"
#include "git/git_command.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/login_shell.h"

namespace qm::test {
namespace {

using ::testing::ElementsAre;

TEST(GitNames, ObjectIdsAndPrintableNames) {
  std::string hex40(40, 'a');
  EXPECT_TRUE(is_git_object_id(hex40));
  // Both lengths of a full id pass, 40 and 64 digits, in either case. One digit fewer or more than
  // 40 fails, and so does a string of the right length that holds a "g".
  EXPECT_TRUE(is_git_object_id(std::string(64, 'F')));
  EXPECT_TRUE(is_git_object_id("0123456789ABCDEFabcdef0123456789abcdef01"));
  EXPECT_FALSE(is_git_object_id(std::string(39, 'a')));
  EXPECT_FALSE(is_git_object_id(std::string(41, 'a')));
  EXPECT_FALSE(is_git_object_id(std::string(39, 'a') + "g"));

  EXPECT_TRUE(is_printable_name("origin/main"));
  EXPECT_TRUE(is_printable_name("caf\xc3\xa9"));
  EXPECT_TRUE(is_printable_name(std::string(1024, 'x')));
  // The limit of 1024 counts characters, not bytes. This name already has more than 1024 bytes but
  // sits exactly on the limit, so a single further x is refused.
  std::string accented(512, 'x');
  for (int i = 0; i < 512; ++i) accented += "\xc3\xa9";
  EXPECT_TRUE(is_printable_name(accented));  // 1024 characters in 1536 bytes
  EXPECT_FALSE(is_printable_name(accented + "x"));
  EXPECT_FALSE(is_printable_name(std::string(1025, 'x')));
  EXPECT_FALSE(is_printable_name(""));
  // Tab and DEL are controls of one byte. U+0085 is a control too, but neither of its two bytes is
  // below 0x20 or equal to 0x7f, so a check byte by byte would let it through.
  EXPECT_FALSE(is_printable_name("a\tb"));
  EXPECT_FALSE(is_printable_name("a\x7f"));
  EXPECT_FALSE(is_printable_name("a\xc2\x85"));  // U+0085
}

TEST(GitNames, RefCandidatesAndRemoteQualification) {
  // The order is the order of preference: local branch, remote branch, then the name as given. A
  // name without a slash is tried under origin, while one with a slash is taken to name its remote
  // already, so "feature/x" gives "refs/remotes/feature/x" and no origin is added.
  EXPECT_THAT(parse_ref_name("main"), ElementsAre("refs/heads/main", "refs/remotes/origin/main", "main"));
  EXPECT_THAT(parse_ref_name(" feature/x "),
              ElementsAre("refs/heads/feature/x", "refs/remotes/feature/x", "feature/x"));
  // A full ref is already unambiguous and comes back as its own single candidate. Blank input
  // gives no candidates rather than one empty name.
  EXPECT_THAT(parse_ref_name("refs/tags/v1"), ElementsAre("refs/tags/v1"));
  EXPECT_TRUE(parse_ref_name("  ").empty());

  EXPECT_THAT(qualify_remote_ref("main", true), ElementsAre("origin/main", "main"));
  EXPECT_THAT(qualify_remote_ref("main", false), ElementsAre("main"));
  // The flag adds an origin candidate just for short names. An object id or a full ref comes back
  // unchanged even with the flag set, because "origin/" in front of it would name something else.
  EXPECT_THAT(qualify_remote_ref(std::string(40, 'c'), true), ElementsAre(std::string(40, 'c')));
  EXPECT_THAT(qualify_remote_ref("refs/heads/x", true), ElementsAre("refs/heads/x"));
  EXPECT_TRUE(qualify_remote_ref("", true).empty());

  // The slash can stay in the key: git takes what lies between the first and the last dot as the
  // subsection, whatever characters it holds.
  EXPECT_EQ(format_branch_config_key("feature/x", kBaseCommitConfigKey), "branch.feature/x.quillmoret-base-commit");
  EXPECT_EQ(format_pull_request_ref(42), "refs/remotes/quillmoret/pull/42/head");
}

TEST(GitNames, DetectBaseBranch) {
  std::set<std::string> refs;
  std::vector<std::string> asked;
  // The callback stands in for a repository: refs is what exists, and asked records each lookup so
  // that the order can be checked too.
  RefExistsTest exists = [&](const std::string& ref) {
    asked.push_back(ref);
    return refs.count(ref) > 0;
  };
  // With refs still empty, the result rests on the third argument alone. "HEAD" is what git prints
  // for a detached checkout and names no branch, so it yields nothing, while "topic" is trimmed
  // and returned although no such ref exists.
  EXPECT_EQ(detect_base_branch(std::nullopt, std::nullopt, std::string("HEAD"), exists), std::nullopt);
  EXPECT_EQ(detect_base_branch(std::nullopt, std::nullopt, std::string(" topic "), exists), "topic");

  refs = {"refs/remotes/origin/develop", "refs/heads/master"};
  // No ref for main exists in either place, so the search goes on to master. In the next line the
  // blank first name is skipped and " develop " is found by its origin ref, and in the third
  // "gone" has no ref and the search falls back to master.
  EXPECT_EQ(detect_base_branch(std::nullopt, std::nullopt, std::nullopt, exists), "master");
  EXPECT_EQ(detect_base_branch(std::string("  "), std::string(" develop "), std::nullopt, exists), "develop");
  EXPECT_EQ(detect_base_branch(std::string("gone"), std::nullopt, std::nullopt, exists), "master");

  // Candidates are tried in order and the search stops at the first hit.
  asked.clear();
  refs = {"refs/heads/main"};
  EXPECT_EQ(detect_base_branch(std::nullopt, std::nullopt, std::nullopt, exists), "main");
  EXPECT_THAT(asked, ElementsAre("refs/heads/main"));
}

TEST(GitNames, StatusEntries) {
  // For a rename the text holds both paths around " -> ", old one first, and is split into path
  // and oldPath.
  EXPECT_EQ(encode_git_status_entry('R', "old name -> new name"),
            (Json{{"path", "new name"}, {"status", "renamed"}, {"oldPath", "old name"}}));
  // An unknown letter counts as modified. The oldPath key is still there, as null, so readers need
  // not test for its presence.
  EXPECT_EQ(encode_git_status_entry('X', "plain"), (Json{{"path", "plain"}, {"status", "modified"}, {"oldPath", nullptr}}));
  const std::pair<char, const char*> letters[] = {
      {'?', "untracked"}, {'A', "added"}, {'C', "copied"}, {'D', "deleted"}, {'R', "renamed"}, {'M', "modified"}, {'T', "modified"}};
  for (auto [letter, status] : letters) EXPECT_EQ(encode_git_status_entry(letter, "f")["status"], status) << letter;
}

TEST(GitWorktreeList, ParsesPorcelainBlocks) {
  TempDir dir("qmwt");
  std::string main_path = dir.file("main");
  std::string linked = dir.file("linked");
  std::filesystem::create_directories(main_path);
  std::filesystem::create_directories(linked);
  // In a linked worktree .git is a file, not a folder. Its modification time is what the creation
  // date is compared with below.
  std::ofstream(linked + "/.git") << "gitdir: elsewhere\n";
  // A blank line ends a block, but the last block has neither a blank line nor a newline after it
  // and must still be reported. "locked" appears once with a reason and once without.
  std::string porcelain = "worktree " + main_path + "\nHEAD " + std::string(40, 'a') +
                          "\nbranch refs/heads/feature/x\n\n"
                          "worktree " + linked + "\nHEAD " + std::string(40, 'b') +
                          "\ndetached\nlocked being moved\n\n"
                          "HEAD " + std::string(40, 'c') + "\n\n"  // no path: dropped
                          "worktree /nonexistent/qm-gone\nbare\nprunable gitdir file points to non-existent location\nlocked";
  std::vector<Json> entries = parse_worktree_list(porcelain);
  // Four blocks give three entries, so index 2 is the block after the dropped one.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0]["path"], main_path);
  EXPECT_EQ(entries[0]["branch"], "feature/x");
  EXPECT_EQ(entries[0]["commit"], std::string(40, 'a'));
  EXPECT_EQ(entries[0]["isMain"], true);
  EXPECT_EQ(entries[0]["isLocked"], false);
  EXPECT_TRUE(entries[0]["lockReason"].is_null());
  EXPECT_TRUE(entries[0]["creationDate"].is_number_float());

  EXPECT_EQ(entries[1]["isMain"], false);
  EXPECT_TRUE(entries[1]["branch"].is_null());
  EXPECT_EQ(entries[1]["isLocked"], true);
  EXPECT_EQ(entries[1]["lockReason"], "being moved");
  struct stat st {};
  ASSERT_EQ(stat((linked + "/.git").c_str(), &st), 0);
  // Whole seconds plus nanoseconds divided by 1e9, so the fraction of a second must survive in the
  // parsed value.
  EXPECT_DOUBLE_EQ(entries[1]["creationDate"].get<double>(), st.st_mtim.tv_sec + st.st_mtim.tv_nsec / 1e9);

  // A block without a HEAD line gives an empty commit, not null. The date is null here because the
  // path does not exist and there is nothing to read a time from.
  EXPECT_EQ(entries[2]["commit"], "");
  EXPECT_EQ(entries[2]["isPrunable"], true);
  EXPECT_EQ(entries[2]["isLocked"], true);
  EXPECT_TRUE(entries[2]["lockReason"].is_null());
  EXPECT_TRUE(entries[2]["creationDate"].is_null());
}

// ---- running git ----------------------------------------------------------

class GitRunTest : public GitRepoTest {};

TEST_F(GitRunTest, AcceptedCodesAndFailureTexts) {
  write("a.txt", "hello\n");
  // diff --no-index exits 1 when the files differ.
  GitOutcome rejected = run_git(repo_, {"diff", "--no-index", "--", "/dev/null", "a.txt"});
  // git did its work here, but run_git counts exit 1 as a failure and still reports the code,
  // which lets a caller tell it from other failures.
  EXPECT_FALSE(rejected.ok);
  EXPECT_EQ(rejected.exit_code, 1);
  GitOutcome accepted = run_git_allowing_codes(repo_, {"diff", "--no-index", "--", "/dev/null", "a.txt"}, {1});
  ASSERT_TRUE(accepted.ok);
  EXPECT_NE(accepted.output.find("+hello"), std::string::npos);

  // The failure text is git's standard error exactly, not trimmed.
  GitOutcome failed = run_git(repo_, {"rev-parse", "--verify", "no-such-ref"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.error, "fatal: Needed a single revision\n");
}

TEST_F(GitRunTest, SignalIsAlwaysAFailureAndStartFailureGivesSystemText) {
  GitCommand killed;
  killed.executable = "/bin/sh";
  killed.args = {"-c", "echo partial; kill -KILL $$"};
  GitRun run = run_git_command(killed);
  EXPECT_TRUE(run.started);
  EXPECT_FALSE(run.exited);
  EXPECT_EQ(run.term_signal, SIGKILL);
  // The list holds the usual ways to write a death by SIGKILL as a number: 9 itself and 128 + 9 =
  // 137. None of them may turn a killed run into a success, since its output can be cut short.
  EXPECT_FALSE(run_git_command_allowing_codes(killed, {0, 1, 9, 137, -1}).ok);

  GitCommand missing;
  missing.executable = "/nonexistent/qm-git";
  GitOutcome outcome = run_git_command_allowing_codes(missing, {});
  EXPECT_FALSE(outcome.ok);
  EXPECT_EQ(outcome.error, system_error_text(ENOENT));

  // An argument with a NUL byte would reach git cut short: not run at all.
  write("a.txt", "hello\n");
  // The explicit length 7 keeps the NUL and the x in the string. C arguments end at the first NUL,
  // so git would see "a.txt", a file that exists, and stage it; the empty list of staged files
  // below shows that it did not.
  GitOutcome cut = run_git(repo_, {"add", "--", std::string("a.txt\0x", 7)});
  EXPECT_FALSE(cut.ok);
  EXPECT_EQ(cut.error, system_error_text(EINVAL));
  EXPECT_EQ(run_git(repo_, {"diff", "--cached", "--name-only"}).output, "");
}

TEST_F(GitRunTest, ChildStartsCleanWithWidenedPath) {
  // Whatever the daemon ignores or blocks, the child starts with defaults;
  // stdin is the null device and PATH is the widened one.
  struct sigaction ignore {}, old_pipe {}, old_hup {};
  // Ignored signals and the blocked mask both survive fork and exec. Unless the child resets them,
  // SIGPIPE and SIGHUP would stay ignored in it and SIGUSR1 and SIGTERM blocked.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigaction(SIGHUP, &ignore, &old_hup);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  // The command keeps what new_git_command set up, and just the program and its arguments are
  // swapped for a shell that reports on itself. The descriptor listing is printed last because its
  // length varies, so all before it can be compared as one fixed prefix.
  GitCommand command = new_git_command(repo_);
  command.executable = "/bin/sh";
  command.args = {"-c",
                  "grep -E '^Sig(Blk|Ign):' /proc/self/status; readlink /proc/self/fd/0; printf '%s\\n' \"$PATH\"; "
                  "printf '%s\\n' \"$QM_EXTRA\"; ls /proc/self/fd"};
  command.env("QM_EXTRA", "set");
  GitRun run = run_git_command(command);

  // Restored before the first ASSERT, which would leave the function on failure and let later
  // tests run with these signals ignored or blocked.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  sigaction(SIGHUP, &old_hup, nullptr);

  ASSERT_TRUE(run.accepted({})) << run.stderr_bytes;
  std::string expected = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n/dev/null\n" + extend_login_path() +
                         "\nset\n";
  EXPECT_EQ(run.stdout_bytes.substr(0, expected.size()), expected);
  // Beyond 0, 1, 2 the child holds only what this process leaves inheritable
  // and the folder ls reads: none of the runner's descriptors leaked.
  std::set<int> inheritable;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename());
    int flags = fcntl(fd, F_GETFD);
    // A descriptor marked close-on-exec cannot reach the child, so it does not excuse one found
    // there. Negative flags mean that the descriptor is no longer open.
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) inheritable.insert(fd);
  }
  int extra = 0;
  std::istringstream listing(run.stdout_bytes.substr(expected.size()));
  for (int fd; listing >> fd;) {
    if (fd > 2 && !inheritable.count(fd)) ++extra;
  }
  EXPECT_LE(extra, 1) << run.stdout_bytes;
}

TEST_F(GitRunTest, OutputLimitStopsTheReadAndKillsGit) {
  GitCommand command;
  command.executable = "/bin/sh";
  // The sleep keeps the shell alive after its output, so a runner that stopped reading without
  // killing would hang here for 30 seconds.
  command.args = {"-c", "echo oops >&2; head -c 1000000 /dev/zero; sleep 30"};
  GitRunOptions options;
  options.stdout_limit = 100;
  options.stderr_keep = 2;
  GitRun run = run_git_command(command, options);
  EXPECT_TRUE(run.stdout_over_limit);
  // One byte more than the limit of 100 is kept: reading that byte is what shows that the output
  // went over.
  EXPECT_EQ(run.stdout_bytes.size(), 101u);
  EXPECT_EQ(run.term_signal, SIGKILL);
  EXPECT_LE(run.stderr_bytes.size(), 2u);
}

TEST_F(GitRunTest, RefFormatAndBranchExistence) {
  commit_file("a", "1", "first");
  // Names are not trimmed, so a space at either end makes them invalid. A leading dash is refused
  // as well, since git would read such a name as an option.
  const std::pair<const char*, bool> names[] = {
      {"main", true}, {"feature/x", true}, {"", false}, {" main", false}, {"main ", false},
      {"a..b", false}, {"-x", false}, {"--output=/tmp/x", false}, {"bad~name", false}};
  for (auto [name, valid] : names) EXPECT_EQ(check_ref_format(repo_, name), valid) << "'" << name << "'";
  EXPECT_TRUE(check_branch_exists(repo_, "main"));
  EXPECT_FALSE(check_branch_exists(repo_, "nope"));
  EXPECT_FALSE(check_branch_exists(dir_.file("missing"), "main"));
}

TEST_F(GitRunTest, WorktreeBaseRefFetchAndCheck) {
  std::string head = commit_file("a", "1", "first");
  git(repo_, {"push", "-q", "origin", "main"});

  WorktreeBaseFetch fetched = fetch_worktree_base_ref(repo_, "origin", "main");
  ASSERT_TRUE(fetched.value) << fetched.error;
  // rfind with start 0 can match just at the front, so this tests for the prefix. What follows
  // must be a UUID, which keeps the refs of separate fetches apart.
  EXPECT_EQ(fetched.value->reference.rfind(kWorktreeBaseRefPrefix, 0), 0u);
  EXPECT_TRUE(is_valid_uuid(fetched.value->reference.substr(std::string(kWorktreeBaseRefPrefix).size())));
  EXPECT_EQ(fetched.value->commit, head);
  EXPECT_EQ(git(repo_, {"rev-parse", fetched.value->reference}), head);

  // A branch the remote lacks: the failure is git's, and no ref is left.
  WorktreeBaseFetch missing = fetch_worktree_base_ref(repo_, "origin", "no-such-branch");
  EXPECT_FALSE(missing.value);
  EXPECT_NE(missing.error.find("no-such-branch"), std::string::npos) << missing.error;
  EXPECT_EQ(git(repo_, {"for-each-ref", "--format=%(refname)", "refs/quillmoret/"}), fetched.value->reference);

  std::string upper = head;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // No value means that the commit matches. The comparison ignores case, as the same id in
  // capitals is accepted.
  EXPECT_EQ(rev_parse_commit(repo_, "main", upper, "base branch"), std::nullopt);
  std::string other(40, '0');
  EXPECT_EQ(rev_parse_commit(repo_, "main", other, "base branch"),
            "The base branch changed while it was being fetched (expected " + other + ", fetched " + head + "). Retry.");
  auto unknown = rev_parse_commit(repo_, "nope", other, "base branch");
  ASSERT_TRUE(unknown);
  // When the name cannot be resolved, the text is git's own with its newline, not the message
  // about a changed branch.
  EXPECT_EQ(*unknown, "fatal: Needed a single revision\n");
}

TEST_F(GitRunTest, RecordComparisonBase) {
  std::string head = commit_file("a", "1", "first");
  git(repo_, {"branch", "topic"});
  EXPECT_EQ(record_comparison_base(repo_, "topic", "  origin/main "), std::nullopt);
  EXPECT_EQ(git(repo_, {"config", "--local", "branch.topic.quillmoret-base-commit"}), head);
  EXPECT_EQ(git(repo_, {"config", "--local", "branch.topic.quillmoret-base-name"}), "origin/main");

  // The branch name is taken as it stands, so a leading space makes it invalid, whereas the base
  // name is trimmed first. Three spaces therefore become an empty base name, which is refused.
  EXPECT_EQ(record_comparison_base(repo_, " topic", "main"), "Cannot record a comparison base for an invalid branch name");
  EXPECT_EQ(record_comparison_base(repo_, "topic", "bad\x01name"), "Cannot record an invalid comparison base name");
  EXPECT_EQ(record_comparison_base(repo_, "topic", "   "), "Cannot record an invalid comparison base name");
  // This name is valid in form, so it passes the checks and the failure comes from git, whose
  // message is handed on.
  auto missing = record_comparison_base(repo_, "absent", "main");
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->find("fatal"), std::string::npos);
}

}  // namespace
}  // namespace qm::test
