// The library installer script against stand-ins of apt-get, dpkg-query,
// apt-cache, sudo and id (tests/fixtures/browser_runtime/stubs): the real
// package manager never runs.
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"
#include "browser_runtime/libraries.h"
#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the installer script under /bin/sh and checks its exit status, its output and the commands
// it issued. The tests and the command stubs communicate through files in a state directory: a
// test writes which packages count as installed, unknown or failing before the run, and reads the
// log of calls afterwards. State must therefore be in place before the script starts, and cleared
// before a second scenario in the same test.
const std::string kStubs = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser_runtime/stubs";

// The first name of every requirement line of the script.
const std::vector<std::string> kRequired = {
    "libasound2t64", "libatk-bridge2.0-0t64", "libatk1.0-0t64", "libatspi2.0-0t64", "libcairo2", "libcups2t64",
    "libdbus-1-3", "libexpat1", "libgbm1", "libglib2.0-0t64", "libnspr4", "libnss3", "libpango-1.0-0",
    "libudev1", "libx11-6", "libxcb1", "libxcomposite1", "libxdamage1", "libxext6", "libxfixes3",
    "libxkbcommon0", "libxrandr2", "fonts-liberation"};
// Missing names from this list alone do not make the script fail, unlike those in kRequired.
const std::vector<std::string> kOptional = {"fonts-dejavu-core", "fonts-noto-color-emoji", "fonts-wqy-zenhei"};

class LibraryScript : public ::testing::Test {
 protected:
  LibraryScript() {
    std::ofstream(dir_.file("browser-libraries.sh")) << browser::browser_libraries_script();
    fs::create_directories(state());
  }
  std::string state() const { return dir_.file("state"); }
  // Appends, so a second call with the same name adds to the earlier text. Empty text still
  // creates the file, which is enough for flags such as "sudo-ok". The temporary stream closes at
  // the end of the statement, so the text is on disk before the script runs.
  void put(const std::string& name, const std::string& text = "") const {
    std::ofstream(state() + "/" + name, std::ios::app) << text;
  }
  // Marks every name installed but `missing`.
  void install_all_but(const std::vector<std::string>& missing) const {
    std::string lines;
    for (const auto* list : {&kRequired, &kOptional}) {
      for (const auto& name : *list) {
        // Names must match a list entry exactly; a misspelled one is ignored and its package stays
        // installed.
        if (std::find(missing.begin(), missing.end(), name) == missing.end()) lines += name + "\n";
      }
    }
    put("installed", lines);
  }
  // An empty path puts the stubs ahead of the system directories, so they shadow the real tools. A
  // given path replaces the whole search path, stubs included.
  ProgramRun run(const std::string& path = "") const {
    return run_program_once({"/bin/sh", dir_.file("browser-libraries.sh")},
                            {"PATH=" + (path.empty() ? kStubs + ":/usr/bin:/bin" : path), "QM_STUB_STATE=" + state()},
                            "", std::chrono::seconds(60));
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    const std::string text = slurp(state() + "/calls");
    for (auto line : split_on(text, '\n')) {
      // The piece after the log's final newline is empty and would otherwise count as a call.
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  // GoogleTest builds a new fixture for each test, so script and state are not shared between
  // tests.
  TempDir dir_;
};

// The stub logs the environment setting right after its own name, so a match also proves that the
// variable reached apt-get.
const std::string kApt = "apt-get DEBIAN_FRONTEND=noninteractive -o DPkg::Lock::Timeout=180 ";
const std::string kNoPrivilege =
    "Installing the browser's system libraries needs root or passwordless sudo. Ask an administrator to run: "
    "sudo apt-get install ";

TEST_F(LibraryScript, AlreadyInstalledDoesNothing) {
  install_all_but({});
  auto result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Browser libraries are already installed\n");
  // No sudo probe either: the script finds that nothing is missing before it looks for privileges.
  EXPECT_TRUE(calls().empty());
}

TEST_F(LibraryScript, RootInstallsTheFirstKnownNameOfEachMissingLine) {
  install_all_but({"libnss3", "libasound2t64", "fonts-noto-color-emoji"});
  put("uid", "0\n");
  put("unknown", "libasound2t64\n");  // an older release: only the old name
  auto result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Browser libraries installed\n");
  // Packages follow the order of the script's lists, not that of the test's arguments. Optional
  // fonts get an install command of their own.
  EXPECT_EQ(calls(), (std::vector<std::string>{kApt + "update",
                                               kApt + "install -y --no-install-recommends libasound2 libnss3",
                                               kApt + "install -y --no-install-recommends fonts-noto-color-emoji"}));
  // apt-get's own output goes to standard error.
  EXPECT_THAT(result.err, HasSubstr("stub apt-get: reading package lists"));
}

TEST_F(LibraryScript, PasswordlessSudoRunsAptThroughIt) {
  install_all_but({"libgbm1"});
  put("sudo-ok");
  auto result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_EQ(result.out, "Browser libraries installed\n");
  const auto log = calls();
  // One probe, then a sudo line and an apt-get line for both update and install: 1 + 2 * 2 = 5.
  ASSERT_EQ(log.size(), 5u) << result.err;
  EXPECT_EQ(log[0], "sudo -n true");
  EXPECT_EQ(log[1], "sudo -n env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=180 update");
  EXPECT_EQ(log[4], kApt + "install -y --no-install-recommends libgbm1");
}

TEST_F(LibraryScript, NeitherRootNorSudoGivesTheHint) {
  struct Case {
    std::vector<std::string> missing;
    std::string hint;
    int status;
  };
  // A missing required library gives status 1, missing fonts alone give 0. The second case names
  // its fonts in reverse to show that the hint keeps list order.
  const Case cases[] = {
      {{"libnss3", "libasound2t64", "fonts-wqy-zenhei"}, "libasound2 libnss3 fonts-wqy-zenhei", 1},
      {{"fonts-wqy-zenhei", "fonts-dejavu-core"}, "fonts-dejavu-core fonts-wqy-zenhei", 0},
  };
  for (const auto& c : cases) {
    // Without this, the appended "installed" file would still hold the packages of the previous
    // case.
    fs::remove_all(state());
    fs::create_directories(state());
    install_all_but(c.missing);
    put("unknown", "libasound2t64\nfonts-wqy-zenhei\n");  // the hint falls back to the first listed name
    auto result = run();
    EXPECT_EQ(result.status, c.status) << result.err;
    EXPECT_EQ(result.err, kNoPrivilege + c.hint + "\n");
    EXPECT_EQ(calls(), std::vector<std::string>{"sudo -n true"});
  }
}

TEST_F(LibraryScript, FailedUpdateGoesOnWithTheListsItHas) {
  install_all_but({"libxcb1"});
  put("uid", "0\n");
  put("fail-update");
  auto result = run();
  EXPECT_EQ(result.status, 0) << result.err;
  EXPECT_THAT(result.err, HasSubstr("apt-get update failed; installing from the package lists already on this host\n"));
  EXPECT_EQ(result.out, "Browser libraries installed\n");
}

TEST_F(LibraryScript, PackagesAptCannotInstall) {
  // apt-get fails: the script ends with its status.
  install_all_but({"libxcb1", "fonts-dejavu-core"});
  put("uid", "0\n");
  put("fail-install");
  auto failed = run();
  // 100 is the status of the failing apt-get, passed on unchanged.
  EXPECT_EQ(failed.status, 100);
  EXPECT_THAT(failed.err, HasSubstr("E: stub apt-get cannot install"));
  EXPECT_EQ(failed.out, "");

  // apt-get succeeds but a package stays missing; an optional font failing
  // is only reported.
  fs::remove_all(state());
  fs::create_directories(state());
  install_all_but({"libxcb1", "libcairo2", "fonts-dejavu-core"});
  put("uid", "0\n");
  put("uninstallable", "libxcb1\n");
  // With no known name, libcairo2 is left out of the install command, yet the final error still
  // lists it.
  put("unknown", "libcairo2\n");
  auto left = run();
  EXPECT_EQ(left.status, 1);
  EXPECT_THAT(left.err, HasSubstr("apt could not install: libcairo2 libxcb1\n"));
  // Entry 0 is the update, entry 1 the install of the required packages.
  EXPECT_EQ(calls().at(1), kApt + "install -y --no-install-recommends libxcb1");
}

TEST_F(LibraryScript, HostWithoutApt) {
  // Only the tools the script needs besides the package manager.
  const std::string bin = dir_.file("bin");
  fs::create_directories(bin);
  // /bin/sh is started by its absolute path, so it needs no link here.
  for (const char* tool : {"uname", "tr", "sed"}) fs::create_symlink(std::string("/usr/bin/") + tool, bin + "/" + tool);
  auto result = run(bin);
  EXPECT_EQ(result.status, 1);
  EXPECT_THAT(result.err, ::testing::StartsWith("Automatic browser setup supports Debian and Ubuntu. Install the "
                                                "libraries Chrome needs with your package manager: NSS, NSPR"));
  EXPECT_THAT(result.err, HasSubstr("and at least one font.\n"));
}

}  // namespace
}  // namespace qm::test
