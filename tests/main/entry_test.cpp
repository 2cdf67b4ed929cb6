// Role selection of the program: names, switches, mode words and their
// argument errors, and the structured provider launcher's checks.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/fake_daemon.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

const std::string kUsage =
    "quillmoret-dev-server 0.9.61\n"
    "Usage:\n"
    "  quillmoret-dev-server                   # legacy stdio RPC mode\n"
    "  quillmoret-dev-server daemon [--socket <path>]\n"
    "  quillmoret-dev-server proxy [--socket <path>]\n"
    "  quillmoret-dev-server probe [--socket <path>]\n"
    "  quillmoret-dev-server browser-host [--socket <path>]\n"
    "  quillmoret-dev-server --version\n";

// The program under another file name, through a link in a temporary folder.
class NamedProgram {
 public:
  explicit NamedProgram(const std::string& name) : path_(dir_.file(name)) {
    EXPECT_EQ(::symlink(binary_path().c_str(), path_.c_str()), 0);
  }
  const std::string& path() const { return path_; }

 private:
  TempDir dir_{"qmn"};
  std::string path_;
};

TEST(Entry, VersionAndHelpSwitches) {
  TempDir home("qme");
  struct Case {
    std::vector<std::string> argv;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{binary_path(), "--version"}, "0.9.61\n", ""},
      {{binary_path(), "daemon", "-V"}, "0.9.61\n", ""},
      {{binary_path(), "daemon", "--bogus", "-V"}, "0.9.61\n", ""},
      // Started under the name "-V" (argv[0] is exactly that).
      {{"/bin/bash", "-c", "exec -a -V '" + binary_path() + "'"}, "0.9.61\n", ""},
      {{binary_path(), "daemon", "--help"}, "", kUsage},
      {{binary_path(), "-h"}, "", kUsage},
  };
  for (const auto& c : cases) {
    auto run = run_program_once(c.argv, test_environment(home.path()));
    EXPECT_EQ(run.status, 0) << c.argv.back();
    EXPECT_EQ(run.out, c.out) << c.argv.back();
    EXPECT_EQ(run.err, c.err) << c.argv.back();
  }
}

TEST(Entry, ArgumentErrorsPrintTheMessageAndUsage) {
  TempDir home("qme");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"daemon", "--verbose"}, "Unknown argument: --verbose"},
      {{"daemon", "--socket"}, "Missing value for --socket"},
      {{"probe", "--socket", "/x", "extra"}, "Unknown argument: extra"},
      {{"proxy", "--socket", "/x", "--socket"}, "Missing value for --socket"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {binary_path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto run = run_program_once(argv, test_environment(home.path()));
    EXPECT_EQ(run.status, 1) << c.message;
    EXPECT_EQ(run.err, "Error: " + c.message + "\n" + kUsage);
    EXPECT_EQ(run.out, "");
  }
}

TEST(Entry, LastSocketOptionCountsAndTildeIsExpanded) {
  TempDir home("qme");
  auto run = run_program_once({binary_path(), "probe", "--socket", "/nowhere/a.sock", "--socket", "~/b.sock"},
                              test_environment(home.path()));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "quillmoret-dev-server error: Failed to connect to daemon " + home.path() +
                         "/b.sock: No such file or directory (os error 2)\n");
}

// browser-host runs the host (also under the name dev); a host that cannot
// start ends with its reason and status 1.
TEST(Entry, BrowserHostModeReportsARefusedStart) {
  TempDir home("qme");
  NamedProgram dev("dev");
  const std::string open_folder = home.file("open");
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(home.path().c_str(), home.file("linked").c_str()), 0);
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{dev.path(), "browser-host", "--socket", open_folder + "/b.sock"},
       {},
       "quillmoret-dev-server error: Browser socket must be inside a private directory owned by this user\n"},
      {{binary_path(), "browser-host"},
       {"QUILLMORET_BROWSER_HOME=" + home.file("linked")},
       "quillmoret-dev-server error: Browser state must be a real directory: " + home.file("linked") + "\n"},
  };
  for (const auto& c : cases) {
    auto run = run_program_once(c.argv, test_environment(home.path(), c.env));
    EXPECT_EQ(run.status, 1) << c.argv[1];
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(Entry, FirstArgumentThatIsNoModeWordRunsTheStdioServer) {
  TempDir home("qme");
  for (const char* first : {"hello", "--socket"}) {
    // Without a hello on stdin the handshake fails: the stdio server ran.
    auto run = run_program_once({binary_path(), first}, test_environment(home.path()));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind("quillmoret-dev-server v0.9.61 ready\n", 0), 0u) << run.err;
  }
}

TEST(Entry, ForwarderWordsWinUnderAnyName) {
  TempDir home("qme");
  NamedProgram dev("dev");
  // "--version" after the forwarder word is ignored: the forwarder reads stdin.
  auto run = run_program_once({binary_path(), "browser-rpc-stdio", "--version"}, test_environment(home.path()),
                              "not json");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("dev browser transport: Invalid browser request: ", 0), 0u) << run.err;
  run = run_program_once({dev.path(), "dev-rpc-stdio"}, test_environment(home.path()), "{}");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "dev: A method is required\n");
}

TEST(Entry, StructuredProviderLauncherChecksItsAlias) {
  TempDir home("qme");
  NamedProgram provider("provider-cli");
  auto env = [&](const std::string& launcher) {
    return test_environment(home.path(), {"QUILLMORET_STRUCTURED_PROVIDER_LAUNCHER=" + launcher});
  };
  auto run = run_program_once({binary_path(), "--version"}, env(" provider-cli "));
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.err,
            "structured provider launcher: launcher alias 'quillmoret-dev-server' does not match requested "
            "executable 'provider-cli'\n");
  EXPECT_EQ(run.out, "");

  // The alias matches; the launch itself is not part of this build and still
  // ends with the launcher's status, never a success.
  run = run_program_once({provider.path(), "--flag"}, env("provider-cli"));
  EXPECT_EQ(run.status, 127);
  EXPECT_EQ(run.err.rfind("structured provider launcher: ", 0), 0u) << run.err;

  // A blank variable is ignored.
  run = run_program_once({binary_path(), "--version"}, env("   "));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "0.9.61\n");
}

TEST(Entry, ClosedStandardDescriptorsAreReopened) {
  // With stdout closed, --version must not fail or write into another file.
  TempDir home("qme");
  const std::string script = "exec >&- ; exec '" + binary_path() + "' --version";
  auto run = run_program_once({"/bin/sh", "-c", script}, test_environment(home.path()));
  EXPECT_EQ(run.status, 0);
}

}  // namespace
}  // namespace qm::test
