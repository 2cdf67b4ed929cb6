// Staging and running the two embedded scripts: modes, the version stamp,
// rewrites only when the bytes differ, concurrent runs, and how the browser
// script's end is reported.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "remote_dev_cli/dev_fixture.h"
#include "remote_dev_cli/scripts.h"
#include "support/scoped_env.h"

namespace qm::test {
namespace {

// Checks how the two embedded scripts are written below a home and started. Some tests run the
// real program and look at the staged file afterwards: its mode, bytes and inode, where an inode
// of 0 means the file could not be examined. Others call the run functions directly with a small
// script of their own that records its arguments, descriptors and signal state in a file. Where a
// call replaces the process or needs changed signals, it is made in a forked child.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(DevScripts, SystemScriptIsStampedPrivateAndWrittenOnlyWhenItDiffers) {
  DevHome home;
  const std::string dir = home.path() + "/.quillmoret/cli/0.9.61";
  const std::string script = dir + "/dev-system.bash";
  // Any command that the script answers will stage it first; status 2 is the script's own refusal
  // of an unknown word.
  ASSERT_EQ(home.run({"frobnicate"}).status, 2);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(home.path() + "/.quillmoret/cli"), 0700u);
  EXPECT_EQ(mode_of(script), 0700u);
  const std::string staged = slurp(script);
  EXPECT_EQ(staged, dev::stamped_system_script(embedded_dev_system_script()));
  EXPECT_EQ(staged.find("__QUILLMORET_CLI_VERSION__"), std::string::npos);
  EXPECT_NE(staged.find("CLI_VERSION=\"0.9.61\""), std::string::npos);
  EXPECT_NE(staged.find("(version 0.9.61)"), std::string::npos);

  // Starts the staged file through bash without the dispatcher, which would answer --version
  // itself with the bare number.
  auto version = run_program_once({"/bin/bash", script, "--version"}, test_environment(home.path()));
  EXPECT_EQ(version.out, "quillmoret dev CLI v0.9.61\n");
  // Putting a new file in place of the old one would give another inode, which a comparison of the
  // contents could not show.
  const ino_t first = inode_of(script);
  ASSERT_EQ(home.run({"frobnicate"}).status, 2);
  EXPECT_EQ(inode_of(script), first) << "an identical script is not written again";

  // Same-size changes too: in the middle (beyond the first page) and in the last byte.
  std::string middle = staged, last = staged;
  // Flips the lowest bit of one byte, so the length stays the same and a check of the size alone
  // would miss the change.
  middle[middle.size() / 2] ^= 1;
  last.back() = ' ';
  // The four damages are a file cut in half, one with an extra line, and two of the original
  // length. Each must be replaced before bash reads it, so the refusal comes out as usual.
  for (const std::string& damaged : {staged.substr(0, staged.size() / 2), staged + "echo planted\n", middle, last}) {
    write_text(script, damaged, 0700);
    auto run = home.run({"frobnicate"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "error: unknown command: frobnicate\ntry: dev help\n");
    EXPECT_EQ(slurp(script), staged);
  }
}

// The tail begins like another placeholder but is incomplete. It directly follows a full one and
// must survive as it stands.
TEST(DevScripts, StampReplacesEveryPlaceholder) {
  EXPECT_EQ(dev::stamped_system_script("a __QUILLMORET_CLI_VERSION__ b __QUILLMORET_CLI_VERSION____QUILLMORET_"),
            "a 0.9.61 b 0.9.61__QUILLMORET_");
}

TEST(DevScripts, FolderThatOthersCanWriteIsRefusedAndLeftAlone) {
  DevHome home;
  const std::string dir = home.path() + "/.quillmoret/cli/0.9.61";
  ASSERT_EQ(::mkdir((home.path() + "/.quillmoret").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((home.path() + "/.quillmoret/cli").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  // The mode is set in a separate step because mkdir applies the umask, which could take away the
  // write bits this test needs.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto run = home.run({"frobnicate"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("dev: " + dir + " is writable by other users", 0), 0u) << run.err;
  // The refusal neither repairs the mode nor leaves a script behind.
  EXPECT_EQ(mode_of(dir), 0777u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/dev-system.bash"));

  // The environment is given in full without HOME. There is then no place to stage the script, and
  // the command stops before running it.
  run = run_program_once({home.program(), "list"}, {"PATH=/usr/bin:/bin", "QUILLMORET_RUNNING_TESTS=1"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dev: HOME is not set\n");
}

TEST(DevScripts, ConcurrentRunsNeverRunAHalfWrittenScript) {
  DevHome home;
  ASSERT_EQ(home.run({"frobnicate"}).status, 2);
  const std::string script = home.path() + "/.quillmoret/cli/0.9.61/dev-system.bash";
  const std::string staged = slurp(script);
  for (int round = 0; round < 3; ++round) {
    // No child is running at this point, since the previous round waited for all of them. Every
    // round thus starts from a script that is cut to a third and that twenty processes find
    // damaged at once.
    write_text(script, staged.substr(0, staged.size() / 3), 0700);
    std::vector<ChildProcess> children;
    std::vector<std::string> errs;
    for (int i = 0; i < 20; ++i) {
      // A separate error file per child keeps the messages from mixing, so each can be compared
      // exactly.
      errs.push_back(home.file("err" + std::to_string(round) + "-" + std::to_string(i)));
      children.push_back(ChildProcess::spawn({home.program(), "frobnicate"}, test_environment(home.path()), false, errs.back()));
    }
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(children[i].wait(std::chrono::seconds(30)), 2);
      // A child that ran the shortened text, or one still being written, would not be expected to
      // give this exact refusal.
      EXPECT_EQ(slurp(errs[i]), "error: unknown command: frobnicate\ntry: dev help\n");
    }
    EXPECT_EQ(slurp(script), staged);
  }
}

// Runs run_system_script in a child with `text` as the script and gives what
// the script wrote to `out`.
std::string run_system_script_child(const std::string& home, const std::vector<std::string>& args,
                                    const std::string& text) {
  // On success run_system_script does not return, because bash takes over the process. The fork
  // lets the test itself go on.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);  // must not survive into bash
    // SIGUSR1 is blocked so that the later SigBlk line would show a bit if the mask were passed on
    // to bash.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::close_range(3, ~0u, 0);  // whatever the test process holds is not ours to judge
    // Reached again only if the start failed. The reason is printed and status 99 separates this
    // from a script that ran.
    std::string failed = dev::run_system_script(args, text);
    std::fprintf(stderr, "%s\n", failed.c_str());
    ::_exit(99);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return slurp(home + "/out");
}

TEST(DevScripts, BashGetsTheScriptTheWordsAndTheTransport) {
  TempDir home("qmdh");
  // The script records the transport variable, its arguments and its open descriptors, then turns
  // into grep, which reads the signal masks left to it.
  const std::string text =
      "out=\"$HOME/out\"\n"
      "printf '%s\\n' \"$QUILLMORET_DEV_RPC_TRANSPORT\" \"$@\" > \"$out\"\n"
      "ls /proc/self/fd | sort -n | tr '\\n' ' ' >> \"$out\"\n"
      // What bash itself was given, seen from the program it turns into.
      "exec grep -E '^(SigIgn|SigBlk):' /proc/self/status >> \"$out\"\n";
  // The word with a space and the empty word check that arguments are neither split nor dropped.
  const std::string out = run_system_script_child(home.path(), {"--json", "a b", ""}, text);
  // The transport is expected to be the path of the running executable, here the test program.
  // readlink adds no terminating zero, so the length it returns is used to build the string.
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
  ASSERT_GT(n, 0);
  // Descriptor 3 is the one ls reads the folder with.
  EXPECT_EQ(out, std::string(self, static_cast<size_t>(n)) +
                     "\n--json\na b\n\n0 1 2 3 SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(DevScripts, BrowserScriptStartsWithDefaultSignalsAndOnlyTheStandardDescriptors) {
  TempDir home("qmdh");
  const std::string out = home.file("out");
  const std::string text = "printf '%s\\n' \"$@\" > " + out + "\n" +
                           "ls /proc/self/fd | sort -n | tr '\\n' ' ' >> " + out + "\n" +
                           "exec grep -E '^(SigIgn|SigBlk):' /proc/self/status >> " + out + "\n";
  // The child can ignore signals and close descriptors without disturbing the test process. It
  // leaves through _exit, which skips the destructors of objects it shares by copy with the
  // parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("HOME", home.path().c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);  // ours, not the script's
    ::signal(SIGTERM, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    ::close_range(3, ~0u, 0);
    ::_exit(dev::run_browser_script(home.file("b"), {"a b", ""}, text) ? 1 : 0);
  }
  // Status 0 means run_browser_script returned no failure. Unlike the system script's runner it
  // comes back after the script has ended.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Descriptor 3 is the one ls reads the folder with.
  EXPECT_EQ(slurp(out), "a b\n\n0 1 2 3 SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(DevScripts, BrowserScriptEndIsReportedWithItsWaitStatus) {
  TempDir home("qmdh");
  // The function is called inside the test process, so HOME has to be changed here and not in a
  // child's environment.
  ScopedEnv env("HOME", home.path().c_str());
  const std::string browser_home = home.file("browser");
  struct Case {
    std::string text;
    std::optional<std::string> result;
  };
  // `$$` is the shell's own process id, so the last two scripts end themselves by a signal and the
  // message must name it instead of an exit status.
  const std::vector<Case> cases = {
      {"exit 0\n", std::nullopt},
      {"exit 3\n", "Browser command failed (exit status: 3)"},
      {"kill -9 $$\n", "Browser command failed (signal: 9 (SIGKILL))"},
      {"kill -TERM $$\n", "Browser command failed (signal: 15 (SIGTERM))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dev::run_browser_script(browser_home, {}, c.text), c.result) << c.text;
  }
  const std::string dir = browser_home + "/cli/0.9.61";
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir + "/dev-browser"), 0700u);
  // All cases use the same file, and each different text replaces the one before. The last one is
  // what remains.
  EXPECT_EQ(slurp(dir + "/dev-browser"), cases.back().text);
}

TEST(DevScripts, BrowserScriptGetsItsWordsAndSocket) {
  TempDir home("qmdh");
  ScopedEnv env("HOME", home.path().c_str());
  const std::string out = home.file("out");
  // `${NAME-unset}` without a colon gives `unset` only when the variable is missing. A variable
  // passed on empty would show as an empty line, so the two mistakes look different.
  const std::string text = "printf '%s\\n' \"${QUILLMORET_SOCKET_PATH-unset}\" \"$@\" > " + out + "\n";
  const std::string fallback = home.path() + "/.quillmoret/quillmoret-dev-server.sock";
  // The null and the empty value must both lead to the default socket below HOME, while a given
  // path is passed through unchanged.
  for (const auto& [value, expected] : std::vector<std::pair<const char*, std::string>>{
           {nullptr, fallback}, {"", fallback}, {"/tmp/x.sock", "/tmp/x.sock"}}) {
    ScopedEnv socket("QUILLMORET_SOCKET_PATH", value);
    EXPECT_EQ(dev::run_browser_script(home.file("b"), {"open", "a b"}, text), std::nullopt);
    EXPECT_EQ(slurp(out), expected + "\nopen\na b\n");
  }
}

}  // namespace
}  // namespace qm::test
