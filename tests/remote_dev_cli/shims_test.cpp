// The managed copy and links: versions, the daemon's install, the proxy's
// refresh, and concurrent replacements.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "remote_dev_cli/dev_fixture.h"
#include "remote_dev_cli/shims.h"
#include "support/scoped_env.h"

namespace qm::test {
namespace {

using Version = std::vector<uint64_t>;

// Versions are lists of numbers, so comparing them follows the rules of vectors and not those of
// text.
TEST(DottedVersion, ParsesAndCompares) {
  // White space is allowed around the whole text but not inside it, as `1. 2` shows, and each part
  // may carry one plus sign. A part may be as large as the biggest 64-bit value; one more is
  // refused instead of wrapping round to 0.
  const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
      {"0.9.61", Version{0, 9, 61}},
      {" 1.2 \n", Version{1, 2}},
      {"+1.+2", Version{1, 2}},
      {"7", Version{7}},
      {"18446744073709551615", Version{UINT64_MAX}},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.", std::nullopt},
      {".1", std::nullopt},
      {"0.9.61-beta", std::nullopt},
      {"-1", std::nullopt},
      {"1. 2", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(dev::parse_dotted_version(text), expected) << text;
  // Dereferences the result without a check, so it may be given only text that parses.
  auto v = [](const char* t) { return *dev::parse_dotted_version(t); };
  // As text, `0.9.5` would be greater than `0.9.61`; as numbers, 61 is greater than 5.
  EXPECT_GT(v("0.9.61"), v("0.9.5"));
  EXPECT_GT(v("0.10.0"), v("0.9.61"));
  // When one list is the beginning of the other, the longer one is greater: {1, 2, 0} comes after
  // {1, 2}.
  EXPECT_GT(v("1.2.0"), v("1.2"));
  EXPECT_EQ(v("1.02"), v("1.2"));
}

TEST(ManagedVersions, OtherVersionsAreCopiesWithADigitAfterTheDash) {
  TempDir dir("qmmv");
  // A folder that does not exist is simply one without other versions, and not an error.
  EXPECT_FALSE(dev::has_other_managed_cli_version(dir.file("missing")));
  // None of these names counts: the running version itself, a word after the dash, no dash at all,
  // and a different stem.
  write_text(dir.file("dev-0.9.61"), "");
  write_text(dir.file("dev-beta"), "");
  write_text(dir.file("dev"), "");
  write_text(dir.file("devx-1"), "");
  EXPECT_FALSE(dev::has_other_managed_cli_version(dir.path()));
  // The file is empty, so its name alone makes it count; whether such a copy can be used is not
  // decided here.
  write_text(dir.file("dev-0.8"), "");
  EXPECT_TRUE(dev::has_other_managed_cli_version(dir.path()));
}

// Gives each test a temporary HOME with an empty managed folder, because the install and refresh
// functions are called inside the test process and find their paths through that variable.
class ShimHome : public ::testing::Test {
 protected:
  // The parent folder must be made first, as mkdir creates just one level. A failed assertion here
  // keeps the test body from running.
  void SetUp() override {
    env_.set("HOME", home_.path());
    ASSERT_EQ(::mkdir((home_.path() + "/.quillmoret").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(bin().c_str(), 0700), 0);
  }
  std::string bin() const { return home_.path() + "/.quillmoret/bin"; }
  std::string in_bin(const std::string& name) const { return bin() + "/" + name; }
  std::string ours() const { return in_bin("dev-0.9.61"); }
  // `name` is relative to the managed folder while `target` is stored as given, so callers pass a
  // full path. The target need not exist. A failed assertion leaves only this helper, and the test
  // carries on.
  void link(const std::string& name, const std::string& target) {
    ASSERT_EQ(::symlink(target.c_str(), in_bin(name).c_str()), 0);
  }
  TempDir home_{"qmsh"};
  // Declared after home_ and therefore destroyed before it.
  ScopedEnv env_;
};

// A refresh may create the links or move them to a newer version, but it must leave alone a newer
// link, a link to another program and a regular file.
TEST_F(ShimHome, RefreshMovesLinksOnlyForward) {
  struct Case {
    std::string dev_target;  // "" for no link, "FILE" for a regular file
    bool moves;
  };
  // `dev-0.9.61-beta` moves although its version does not parse as a dotted one, whereas
  // `other-program` stays. `dev-0.10.0` stays because 10 is greater than 9.
  const std::vector<Case> cases = {
      {"", true},
      {"dev-0.9.5", true},
      {"dev-0.9.61-beta", true},
      {"dev-0.10.0", false},
      {"dev-0.9.61", false},
      {"other-program", false},
      {"FILE", false},
  };
  for (const auto& c : cases) {
    // The cases share one HOME, so the folder is emptied to keep links from the previous case out
    // of the next.
    std::filesystem::remove_all(bin());
    ASSERT_EQ(::mkdir(bin().c_str(), 0700), 0);
    write_text(ours(), "#!/bin/sh\n", 0700);  // present: the refresh copies nothing
    if (c.dev_target == "FILE") {
      write_text(in_bin("dev"), "mine", 0700);
    } else if (!c.dev_target.empty()) {
      // These targets are mostly not created. The links dangle, and the decision rests on the name
      // they hold.
      link("dev", in_bin(c.dev_target));
      link("da2", in_bin(c.dev_target));
    }
    dev::refresh_host_dev_cli();
    if (c.moves) {
      EXPECT_EQ(link_target(in_bin("dev")), ours()) << c.dev_target;
      EXPECT_EQ(link_target(in_bin("da2")), ours()) << c.dev_target;
    } else if (c.dev_target == "FILE") {
      EXPECT_EQ(slurp(in_bin("dev")), "mine");
      // symlink_status looks at the link itself, so a dangling da2 would be noticed too. A regular
      // file at `dev` therefore also keeps da2 from being made.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(in_bin("da2"))));
    } else {
      EXPECT_EQ(link_target(in_bin("dev")), in_bin(c.dev_target)) << c.dev_target;
    }
    EXPECT_EQ(slurp(ours()), "#!/bin/sh\n");
    // Names that begin with a dot would be leftovers of a replacement that was not finished or
    // cleaned up.
    for (const auto& entry : std::filesystem::directory_iterator(bin())) {
      EXPECT_NE(entry.path().filename().string().front(), '.') << "temporary left: " << entry.path();
    }
  }
}

TEST_F(ShimHome, InstallCopiesTheProgramAndMakesTheLinks) {
  link("dev", in_bin("dev-0.10.0"));  // a daemon start moves even a newer link back
  // The functions report problems on stderr instead of returning them, so capturing the stream is
  // how the test sees that the first install had none.
  testing::internal::CaptureStderr();
  dev::install_host_dev_cli();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log, "");
  EXPECT_EQ(mode_of(ours()), 0700u);
  // The install copies the program that is running, which is the test executable here.
  EXPECT_EQ(slurp(ours()), slurp("/proc/self/exe"));
  EXPECT_EQ(link_target(in_bin("dev")), ours());
  EXPECT_EQ(link_target(in_bin("da2")), ours());
  // The user's link leads to the managed `dev` link and not to the versioned copy. When a later
  // version moves the managed link, this one follows without being touched.
  EXPECT_EQ(link_target(home_.path() + "/.local/bin/dev"), in_bin("dev"));
  // Only the owner's bits are compared; the bits for group and others are left open.
  EXPECT_EQ(mode_of(home_.path() + "/.local/bin") & 0700, 0700u);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home_.path() + "/.local/bin/da2")));

  // A user link elsewhere and a regular file at a managed link's place stay.
  const std::string user_link = home_.path() + "/.local/bin/dev";
  ASSERT_EQ(::unlink(user_link.c_str()), 0);
  ASSERT_EQ(::symlink("/usr/bin/true", user_link.c_str()), 0);
  ASSERT_EQ(::unlink(in_bin("da2").c_str()), 0);
  write_text(in_bin("da2"), "mine", 0700);
  testing::internal::CaptureStderr();
  dev::install_host_dev_cli();
  std::string second = testing::internal::GetCapturedStderr();
  // The match starts at the closing bracket, leaving out the part of the log line before it.
  EXPECT_NE(second.find("] managed remote dev CLI unavailable: " + in_bin("da2") +
                        ": already exists and is not a symlink; leaving it unchanged\n"),
            std::string::npos)
      << second;
  EXPECT_EQ(slurp(in_bin("da2")), "mine");
  EXPECT_EQ(link_target(user_link), "/usr/bin/true");

  // With da2 out of the way, the user's own link is the remaining conflict. It is logged and kept.
  ASSERT_EQ(::unlink(in_bin("da2").c_str()), 0);
  testing::internal::CaptureStderr();
  dev::install_host_dev_cli();
  second = testing::internal::GetCapturedStderr();
  EXPECT_NE(second.find("] leaving existing user CLI unchanged: " + user_link + "\n"), std::string::npos) << second;
  EXPECT_EQ(link_target(user_link), "/usr/bin/true");
}

TEST_F(ShimHome, InstallRefusesAManagedFolderOthersCanWrite) {
  // chmod sets the exact mode, which does not depend on the umask.
  ASSERT_EQ(::chmod(bin().c_str(), 0777), 0);
  testing::internal::CaptureStderr();
  dev::install_host_dev_cli();
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("managed remote dev CLI unavailable: failed to create managed CLI directory " + bin()),
            std::string::npos)
      << log;
  // The folder keeps its mode and receives no copy, so the refusal changes nothing in it.
  EXPECT_EQ(mode_of(bin()), 0777u);
  EXPECT_FALSE(std::filesystem::exists(ours()));
}

// Twenty processes replace the same link fifty times each while the parent keeps looking for a
// moment without it. Removing the link and then making it anew would open such a gap.
TEST_F(ShimHome, ConcurrentReplacementsNeverLeaveDevMissing) {
  write_text(ours(), "#!/bin/sh\n", 0700);
  write_text(in_bin("dev-0.9.5"), "#!/bin/sh\n", 0700);
  link("dev", in_bin("dev-0.9.5"));
  std::vector<pid_t> children;
  for (int i = 0; i < 20; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) {
      bool ok = true;
      for (int round = 0; round < 50; ++round) {
        // Even rounds point to 0.9.61 and odd rounds to 0.9.5, so the link really changes. Both
        // targets exist from the start.
        const std::string target = in_bin(round % 2 ? "dev-0.9.5" : "dev-0.9.61");
        // Odd children use the replacement for user links and even ones the plain one, so the two
        // are also tested against each other. Both return something that counts as false on
        // success.
        if (i % 2) {
          ok = ok && !dev::replace_user_cli_link(in_bin("dev"), target);
        } else {
          ok = ok && !dev::replace_cli_link_atomically(in_bin("dev"), target);
        }
        // A single refresh joins in while the other children may already be replacing the link.
        if (i == 0 && round == 0) dev::refresh_host_dev_cli();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  int missing = 0;
  size_t running = children.size();
  while (running > 0) {
    struct stat st {};
    // lstat examines the link and not its target, so this counts only moments when the name itself
    // is gone.
    if (::lstat(in_bin("dev").c_str(), &st) != 0) ++missing;
    // Collects one finished child per pass without waiting. This is needed for the loop to end,
    // because kill with signal 0 still succeeds for a child that has ended but has not been
    // collected.
    pid_t done = ::waitpid(-1, nullptr, WNOHANG);
    (void)done;
    running = 0;
    for (pid_t pid : children) running += ::kill(pid, 0) == 0 ? 1 : 0;
  }
  for (pid_t pid : children) {
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(missing, 0);
  const std::string target = link_target(in_bin("dev"));
  EXPECT_TRUE(target == ours() || target == in_bin("dev-0.9.5")) << target;
}

// The real program: a daemon started outside the tests installs, and the
// proxy mode refreshes older links.
TEST(ManagedShims, DaemonStartInstallsAndProxyRefreshes) {
  TempDir home("qmsd");
  const std::string sock = home.file("d.sock");
  // Written out instead of taken from test_environment, because this daemon has to pass for one
  // started outside the tests.
  std::vector<std::string> env = {"HOME=" + home.path(), "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8"};
  {
    ChildProcess daemon = ChildProcess::spawn({binary_path(), "daemon", "--socket", sock}, env);
    ASSERT_TRUE(eventually([&] {
      TestClient c;
      return c.connect(sock);
    }));
    const std::string bin = home.path() + "/.quillmoret/bin";
    // The socket is bound before the install runs; the ready line follows it.
    EXPECT_TRUE(eventually([&] { return slurp(home.path() + "/daemon.log").find(" ready ") != std::string::npos; }))
        << slurp(home.path() + "/daemon.log");
    EXPECT_EQ(mode_of(bin + "/dev-0.9.61"), 0700u);
    // The real program is running here, so the copy must equal binary_path() and not the test
    // executable.
    EXPECT_EQ(slurp(bin + "/dev-0.9.61"), slurp(binary_path()));
    EXPECT_EQ(link_target(bin + "/dev"), bin + "/dev-0.9.61");
    EXPECT_EQ(link_target(bin + "/da2"), bin + "/dev-0.9.61");
    EXPECT_EQ(link_target(home.path() + "/.local/bin/dev"), bin + "/dev");
    daemon.kill(SIGKILL);
    daemon.wait(std::chrono::seconds(5));
  }
  // A second daemon with a home of its own; the links made by the first one are not in it.
  TestDaemon daemon;
  ASSERT_TRUE(daemon.ready());
  const std::string bin = daemon.home() + "/.quillmoret/bin";
  // The folder may already be there once the daemon is ready, so EEXIST is accepted as well.
  ASSERT_EQ(::mkdir((daemon.home() + "/.quillmoret").c_str(), 0700) == 0 || errno == EEXIST, true);
  // Here an existing folder is a failure: this daemon must not have installed anything, or the
  // proxy's work could not be told apart.
  ASSERT_EQ(::mkdir(bin.c_str(), 0700), 0);
  // Points to an older version that is not present, which a refresh has to move forward.
  ASSERT_EQ(::symlink((bin + "/dev-0.9.5").c_str(), (bin + "/dev").c_str()), 0);
  ChildProcess proxy = ChildProcess::spawn({binary_path(), "proxy", "--socket", daemon.socket_path()},
                                           test_environment(daemon.home()), true);
  // The longer limit leaves time for the whole program to be copied before the link changes.
  EXPECT_TRUE(eventually([&] { return link_target(bin + "/dev") == bin + "/dev-0.9.61"; }, std::chrono::seconds(30)));
  EXPECT_TRUE(eventually([&] { return link_target(bin + "/da2") == bin + "/dev-0.9.61"; }));
  // No copy was there beforehand, so the refresh supplied the file as well as the links.
  EXPECT_EQ(slurp(bin + "/dev-0.9.61"), slurp(binary_path()));
  // The links are checked first, while the proxy's input is still open; only then is it closed and
  // the proxy awaited.
  proxy.close_stdin();
  proxy.wait(std::chrono::seconds(10));
}

}  // namespace
}  // namespace qm::test
