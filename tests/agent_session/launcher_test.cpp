// The program started under a provider's name becomes that provider.
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent_session/offline_agents.h"
#include "support/test_client.h"

namespace qm::test {
namespace {

// Starts the binary under test through a symlink bearing a provider's name and checks that it
// turns into the program given in the target variable, or exits with 127 and a message on stderr.
// run_launcher does one such start and returns the exit status with the captured stdout, while
// stderr goes to a file that the test reads afterwards. The version check at the end runs just
// where the pinned agent programs are installed.
struct Outcome {
  int status = -1;
  std::string out;
};

Outcome run_launcher(const std::string& link, const std::vector<std::string>& args, const std::string& target,
                     const std::string& stderr_path) {
  std::vector<std::string> argv = {link};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = ChildProcess::spawn(argv,
                                   {"HOME=/tmp", "PATH=/usr/bin:/bin", "QUILLMORET_STRUCTURED_PROVIDER_LAUNCHER=claude",
                                    "QUILLMORET_STRUCTURED_PROVIDER_TARGET=" + target,
                                    "QUILLMORET_STRUCTURED_PROVIDER_SHELL=/bin/sh"},
                                   true, stderr_path);
  child.close_stdin();
  Outcome outcome;
  // Stdout is drained to end of file before the wait, because a child that fills the pipe would
  // otherwise block and never exit.
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(child.stdout_fd(), buffer, sizeof buffer)) > 0) outcome.out.append(buffer, static_cast<size_t>(n));
  // A child without a status after 30 seconds yields -1, which equals neither 0 nor 127 and so
  // fails the expectations.
  outcome.status = child.wait(std::chrono::seconds(30)).value_or(-1);
  return outcome;
}

TEST(ProviderLauncher, BecomesTheTargetWithoutTheLauncherVariables) {
  TempDir dir("qml");
  const std::string link = dir.path() + "/claude";
  ASSERT_EQ(::symlink(binary_path().c_str(), link.c_str()), 0);

  Outcome env = run_launcher(link, {}, "/usr/bin/env", dir.file("err-env"));
  EXPECT_EQ(env.status, 0);
  EXPECT_NE(env.out.find("HOME=/tmp\n"), std::string::npos) << env.out;
  EXPECT_EQ(env.out.find("QUILLMORET_STRUCTURED_PROVIDER"), std::string::npos) << env.out;

  // The target is the launcher binary itself, so running it would start the launcher again.
  Outcome self = run_launcher(link, {}, binary_path(), dir.file("err-self"));
  EXPECT_EQ(self.status, 127);
  EXPECT_EQ(slurp(dir.file("err-self")),
            "structured provider launcher: " + binary_path() + " resolved back to the Quillmoret compatibility launcher\n");

  Outcome missing = run_launcher(link, {}, "no-such-agent-xyz", dir.file("err-missing"));
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(slurp(dir.file("err-missing")).find("no-such-agent-xyz was not found in the request, login-shell, or fallback PATH"),
            std::string::npos);

  if (agent_programs_installed()) {
    Outcome version = run_launcher(link, {"--version"}, claude_npm_bin(), dir.file("err-version"));
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "2.1.349 (Claude Code)\n");
  }
}

}  // namespace
}  // namespace qm::test
