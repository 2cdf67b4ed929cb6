/*
 * Runs the built launcher as a separate process against a store in a temporary home and judges it
 * by its exit status, its error output and the files that a shell script, standing as the agent
 * program, leaves behind. A status of 7 means that the agent ran, 1 that the launcher gave up.
 * Tests that only need the result run the launcher to its end; those about leases spawn it, act
 * while it waits or runs, and then collect its status.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/sha256.h"
#include "runtime_launcher/runtime_installation.h"
#include "runtime_launcher/runtime_store.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::runtime_launcher {
namespace {

namespace fs = std::filesystem;

// The whole error output: the program's prefix, the error's description and one newline.
const std::string kNotInstalled =
    "quillmoret: The Quillmoret CLI is not installed yet. Open Quillmoret.dev to finish downloading it, or run "
    "`brew install brellwick/tap/quillmoret`.\n";

// The agent program of the test generations: records its argv[0], its
// arguments (NUL-separated) and its open descriptors, optionally waits for a
// file, and exits 7.
const std::string kAgentScript = R"SH(#!/bin/sh
out="$QM_LAUNCH_OUT"
printf '%s' "$0" > "$out.argv0"
for a in "$@"; do printf '%s\0' "$a"; done > "$out.args"
for fd in /proc/$$/fd/*; do printf '%s\n' "$(readlink "$fd")"; done > "$out.fds.tmp"
mv "$out.fds.tmp" "$out.fds"
if [ -n "$QM_LAUNCH_HOLD" ]; then while [ ! -e "$QM_LAUNCH_HOLD" ]; do sleep 0.05; done; fi
exit 7
)SH";

// Each test gets a home of its own, and children receive only the environment built here, so
// neither an installed store nor another test's generations can be picked up.
class LauncherTest : public ::testing::Test {
 protected:
  std::string root() const { return home_.path() + "/Library/Application Support/Quillmoret.dev/AgentRuntimes"; }

  // Makes a valid generation that a test can then damage. The digit must be 0-9 or a-f, as it is
  // repeated 64 times to form the folder's name.
  std::string generation(char digit, time_t mtime, const std::string& program = kAgentScript) {
    const std::string dir = root() + "/" + std::string(64, digit);
    fs::create_directories(dir + "/bin");
    QuillmoretRuntimeManifest manifest;
    manifest.version = "1.0.0";
    manifest.commit = "abc";
    // The digit is appended as a shell comment, so the agent programs of two generations differ in
    // content and checksum but behave alike.
    for (const auto& [relative, content] :
         {std::pair<std::string, std::string>{"bin/quillmoret", program + "# " + std::string(1, digit) + "\n"},
          std::pair<std::string, std::string>{"bin/quillmoret-code-mode-host", "#!/bin/sh\n"}}) {
      std::ofstream(dir + "/" + relative, std::ios::binary | std::ios::trunc) << content;
      fs::permissions(dir + "/" + relative, fs::perms::owner_all);
      manifest.files[relative] = {platform::sha256_hex(content), static_cast<int64_t>(content.size())};
    }
    EXPECT_EQ(QuillmoretRuntimeStore::writeManifest(manifest, dir).index(), 0u);
    // The date comes last because writing the manifest into the folder changes its modification
    // time, and the launcher prefers the generation with the newest one.
    timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, dir.c_str(), times, 0);
    return dir;
  }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> e = {"HOME=" + home_.path(), "PATH=/usr/bin:/bin", "QM_LAUNCH_OUT=" + home_.file("out")};
    e.insert(e.end(), extra.begin(), extra.end());
    return e;
  }
  test::ProgramRun launch(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
    std::vector<std::string> argv = {QM_RUNTIME_LAUNCHER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_program_once(argv, env(extra_env));
  }
  // For a `#!` script the kernel passes the interpreter the path that was executed, so the
  // recorded `$0` tells which generation was started.
  std::string started_from() const { return test::slurp(home_.file("out.argv0")); }

  test::TempDir home_{"qmlaunch"};
};

TEST_F(LauncherTest, NotInstalledForMissingEmptyAndInvalidStores) {
  auto missing = launch({});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, kNotInstalled);
  EXPECT_EQ(missing.out, "");
  fs::create_directories(root());
  EXPECT_EQ(launch({}).err, kNotInstalled);
  // Leftover stage and invalid folders, and names that are not 64 lowercase hex digits. None of
  // them may count as an installed generation.
  for (const std::string& name : std::vector<std::string>{".stage-ABC", ".invalid-DEF", std::string(63, 'a'), std::string(65, 'a'),
                                  std::string(64, 'A')}) {
    fs::create_directories(root() + "/" + name + "/bin");
  }
  // This one has a proper name and both programs, but no manifest, which makes it just as
  // unusable.
  const std::string broken = generation('9', 5000);
  fs::remove(broken + "/runtime.json");
  auto invalid = launch({"x"});
  EXPECT_EQ(invalid.status, 1);
  EXPECT_EQ(invalid.err, kNotInstalled);
  // Without HOME there is no store to look in, and the launcher answers with the same message
  // instead of a different error.
  auto no_home = test::run_program_once({QM_RUNTIME_LAUNCHER_PATH}, {"PATH=/usr/bin:/bin"});
  EXPECT_EQ(no_home.status, 1);
  EXPECT_EQ(no_home.err, kNotInstalled);
}

TEST_F(LauncherTest, ArgumentsByteForByteAndDamagedNewerGenerationsSkipped) {
  // The oldest of the first four generations, so it is reached only after the damaged ones dated
  // 2000, 3000 and 4000 have been passed over.
  const std::string good = generation('1', 1000);
  const std::string no_manifest = generation('2', 2000);
  fs::remove(no_manifest + "/runtime.json");
  const std::string resized = generation('3', 3000);
  // One appended byte makes the size differ from the manifest, which is enough to be noticed
  // without hashing.
  std::ofstream(resized + "/bin/quillmoret", std::ios::app) << "x";
  const std::string not_executable = generation('4', 4000);
  // fs::permissions replaces the whole mode by default, so no execute bit is left on the second
  // program.
  fs::permissions(not_executable + "/bin/quillmoret-code-mode-host", fs::perms::owner_read);
  fs::create_directory_symlink(good, root() + "/" + std::string(64, '5'));
  const std::string changed_content = generation('0', 500);  // older: never chosen while '1' is valid

  // An empty argument, a space, `--` and non-ASCII bytes would show any joining, splitting or
  // option parsing by the launcher. With no arguments the recorded file must be empty.
  for (const auto& args : std::vector<std::vector<std::string>>{{"", "-x", "two words", "--", "é\x01"}, {}, {"-"}}) {
    auto run = launch(args);
    EXPECT_EQ(run.status, 7) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(started_from(), good + "/bin/quillmoret");
    std::string expected;
    for (const auto& a : args) expected += a + std::string(1, '\0');
    EXPECT_EQ(test::slurp(home_.file("out.args")), expected);
  }

  // Contents changed without a size change: still started (no hashing at launch).
  {
    // The script ends in "# 1\n", so two bytes before the end stands the digit inside the comment.
    // Replacing it keeps the size and leaves the script runnable.
    std::fstream f(good + "/bin/quillmoret", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-2, std::ios::end);
    f.put('Z');
  }
  EXPECT_EQ(launch({}).status, 7);
  EXPECT_EQ(started_from(), good + "/bin/quillmoret");
}

TEST_F(LauncherTest, TheLeaseIsHeldByTheAgentProgram) {
  const std::string dir = generation('a', 1000);
  const std::string release = home_.file("release");
  test::ChildProcess agent = test::ChildProcess::spawn({QM_RUNTIME_LAUNCHER_PATH, "hold"}, env({"QM_LAUNCH_HOLD=" + release}));
  // The script writes its list to a temporary name and then renames it, so once this file has
  // content it is complete.
  ASSERT_TRUE(test::eventually([&] { return !test::slurp(home_.file("out.fds")).empty(); }));
  // The lease file is among the agent's own descriptors: it stayed open across the exec, so the
  // lock lasts as long as the agent does.
  EXPECT_NE(test::slurp(home_.file("out.fds")).find(dir + "/.runtime-lease"), std::string::npos);

  // A flock lock belongs to the open file description, so a fresh open competes with the agent's
  // lock as another process would.
  int fd = ::open((dir + "/.runtime-lease").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Creating the file ends the script's waiting loop. Once the process has been collected, its
  // descriptors are closed and the same exclusive request succeeds.
  std::ofstream(release) << "go";
  EXPECT_EQ(agent.wait(std::chrono::seconds(20)), 7);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);

  struct stat st {};
  ASSERT_EQ(::stat((dir + "/.runtime-lease").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LauncherTest, AGenerationDamagedWhileItsLeaseWasHeldIsNotStarted) {
  const std::string older = generation('1', 1000);
  const std::string newer = generation('2', 2000);
  // Held exclusively by the test, so the launcher, which tries the newest generation first, has to
  // wait for it.
  auto held = QuillmoretRuntimeInstallation::acquireLease(newer, LOCK_EX);
  ASSERT_EQ(held.index(), 0u);
  const int exclusive = std::get<0>(held);
  test::ChildProcess launcher = test::ChildProcess::spawn({QM_RUNTIME_LAUNCHER_PATH}, env());
  // The launcher waits on the newer generation's lease.
  ASSERT_TRUE(test::eventually([&] {
    // The error_code forms matter because descriptors may close while /proc is being read; such a
    // miss only leads to another try.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(launcher.pid()) + "/fd", ec)) {
      if (fs::read_symlink(entry.path(), ec).string() == newer + "/.runtime-lease") return true;
    }
    return false;
  }));
  // The manifest must go before the lease is released. In the other order the launcher could start
  // the newer generation while it was still whole. As it is, the launcher has to check again after
  // getting the lease and fall back to the older one.
  fs::remove(newer + "/runtime.json");
  ::close(exclusive);
  EXPECT_EQ(launcher.wait(std::chrono::seconds(20)), 7);
  EXPECT_EQ(started_from(), older + "/bin/quillmoret");
}

TEST_F(LauncherTest, AProgramThatCannotBeExecutedGivesThePlatformsText) {
  // The manifest is made from these very bytes, so the generation passes the launcher's check.
  // With no `#!` line the kernel refuses the file, and the launcher prints the system's text and
  // exits with 1.
  generation('c', 1000, "not a program at all\n");
  auto run = launch({"x"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "quillmoret: Exec format error\n");
}

}  // namespace
}  // namespace qm::runtime_launcher
