/*
 * Tests which agent candidates count as installed. is_candidate_available is tried directly with a
 * fixed list of PATH sources, so those tests depend on the fixture's files and not on a login
 * shell. check_detection_request is tested at its size limits, and detect_available_agents is run
 * with real shells whose profiles extend PATH. Limits on a single candidate make that candidate
 * unavailable, while limits on the request refuse it as a whole.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent_catalog/detection.h"
#include "support/agent_programs.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::agent_catalog {
namespace {

// Lays out one program for each way of naming it: under HOME, under the working folder and on a
// PATH source, plus a file without the execute bit.
class DetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.file("bin"));
    std::filesystem::create_directories(home_.file("work/tools"));
    std::filesystem::create_directories(home_.file("onpath"));
    make_program(home_.file("bin/tool"));
    make_program(home_.file("work/tools/local"));
    make_program(home_.file("onpath/pathonly"));
    std::ofstream(home_.file("bin/plain")) << "not executable";
  }
  // The stream closes before the mode is set. owner_all includes the execute bit, which "plain"
  // lacks.
  static void make_program(const std::string& path) {
    std::ofstream(path) << "#!/bin/sh\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  bool available(const AgentDetectionCandidate& c, std::optional<std::string> home) const {
    return is_candidate_available(c, home_.file("work"), sources_, home);
  }

  test::TempDir home_{"qmdet"};
  // The first source does not exist and must be passed over. home_ has to stay declared above this
  // member, because its path is used in the initializer.
  std::vector<PathCandidate> sources_{{"/nonexistent-a", "bash", true},
                                      {home_.path() + "/onpath", "daemonFallback", false}};
};

TEST_F(DetectionTest, CandidateForms) {
  const std::optional<std::string> home = home_.path();
  struct Case {
    std::vector<std::string> executables;
    bool with_home;
    bool expected;
  };
  // An executable list passes when one of its names is found. Without a home, the ~ and ${HOME}
  // forms have nothing to expand to, while an absolute path still works. A name with a slash is
  // taken from the cwd; a bare name is looked up in the sources.
  const Case cases[] = {
      {{"pathonly"}, true, true},
      {{"missing", "pathonly"}, true, true},
      {{"missing"}, true, false},
      {{"~/bin/tool"}, true, true},
      {{"$HOME/bin/tool"}, true, true},
      {{"${HOME}/bin/tool"}, true, true},
      {{"~/bin/tool"}, false, false},
      {{"${HOME}/bin/tool"}, false, false},
      {{"~/bin/plain"}, true, false},
      {{home_.path() + "/bin/tool"}, false, true},
      {{"tools/local"}, true, true},       // relative to cwd
      {{"./tools/local"}, true, true},
      {{"bin/tool"}, true, false},         // not relative to HOME
      {{"tool"}, true, false},             // a name is not looked up in cwd
      {{"quillmoret"}, true, false},       // no managed program yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executables.back());
    EXPECT_EQ(available({"id", c.executables}, c.with_home ? home : std::nullopt), c.expected);
  }
  // Must come after the table, whose last case expects no managed program. Finding it needs a
  // home, as the second check shows.
  test::install_managed_program(home_.path(), test::agent_fixture("quillmoret"));
  EXPECT_TRUE(available({"id", {"quillmoret"}}, home));
  EXPECT_FALSE(available({"id", {"quillmoret"}}, std::nullopt));
}

// A candidate that breaks a limit is unavailable even if one of its names would be found.
TEST_F(DetectionTest, PerCandidateLimits) {
  std::vector<std::string> thirty_two(31, "missing");
  // The match sits in place 32, the last one allowed. The longer list has it in first place, so
  // its refusal comes from the count and not from a failed search.
  thirty_two.push_back("pathonly");
  std::vector<std::string> thirty_three = {"pathonly"};
  thirty_three.resize(33, "missing");
  EXPECT_TRUE(available({"id", thirty_two}, std::nullopt));
  EXPECT_FALSE(available({"id", thirty_three}, std::nullopt));
  EXPECT_FALSE(available({"", {"pathonly"}}, std::nullopt));
  EXPECT_TRUE(available({std::string(1024, 'i'), {"pathonly"}}, std::nullopt));
  EXPECT_FALSE(available({std::string(1025, 'i'), {"pathonly"}}, std::nullopt));
  EXPECT_FALSE(available({"id", {}}, std::nullopt));
  EXPECT_FALSE(available({"id", {"pathonly", ""}}, std::nullopt));
  EXPECT_FALSE(available({"id", {"pathonly", std::string(16385, 'x')}}, std::nullopt));
}

// Starts from a request that sits exactly on the limits and goes past one of them at a time. The
// 256 candidates are default ones without executables, and the request still passes: candidates
// are not judged here.
TEST_F(DetectionTest, RequestLimits) {
  AgentDetectionRequest r;
  r.cwd = std::string(16384, 'c');
  r.candidates.resize(256);
  r.shell = std::string(16384, 's');
  EXPECT_EQ(check_detection_request(r), std::nullopt);
  auto refused = [](AgentDetectionRequest changed) { return check_detection_request(changed).has_value(); };
  AgentDetectionRequest more = r;
  more.candidates.resize(257);
  EXPECT_TRUE(refused(more));
  AgentDetectionRequest long_cwd = r;
  long_cwd.cwd += "c";
  EXPECT_TRUE(refused(long_cwd));
  AgentDetectionRequest long_shell = r;
  long_shell.shell = std::string(16385, 's');
  EXPECT_TRUE(refused(long_shell));
  AgentDetectionRequest control_shell = r;
  control_shell.shell = "/bin/bash\x7f";
  EXPECT_TRUE(refused(control_shell));
}

TEST_F(DetectionTest, NameOnlyALoginShellPathHolds) {
  // bash -l reads the profile of the HOME the daemon runs with.
  std::filesystem::create_directories(home_.file("profile-bin"));
  make_program(home_.file("profile-bin/only-in-profile"));
  // The backslash-free $HOME is written out literally, and the shell expands it when it reads the
  // profile.
  std::ofstream(home_.file(".bash_profile")) << "export PATH=\"$HOME/profile-bin:$PATH\"\n";
  test::ScopedEnv env;
  env.set("HOME", home_.path());
  env.set("SHELL", "/bin/bash");
  env.set("PATH", "/usr/bin:/bin");

  AgentDetectionRequest r;
  r.cwd = home_.file("work");
  r.shell = "/bin/bash";
  r.candidates = {{"profiled", {"only-in-profile"}},
                  {"missing", {"no-such-program-anywhere"}},
                  {"profiled", {"only-in-profile"}},
                  {"shell", {"sh"}},
                  {"home", {"~/bin/tool"}}};
  // The answer holds ids in request order, with the repeated candidate repeated and the missing
  // one left out.
  EXPECT_EQ(detect_available_agents(r, home_.path()),
            (std::vector<std::string>{"profiled", "profiled", "shell", "home"}));

  // dash as the shell reads ~/.profile instead.
  std::filesystem::create_directories(home_.file("dash-bin"));
  make_program(home_.file("dash-bin/only-in-profile"));
  // bash does not read .profile while .bash_profile exists, so this folder is added for dash.
  std::ofstream(home_.file(".profile")) << "PATH=\"$HOME/dash-bin:$PATH\"; export PATH\n";
  r.shell = "/bin/dash";
  EXPECT_EQ(detect_available_agents(r, home_.path()),
            (std::vector<std::string>{"profiled", "profiled", "shell", "home"}));
}

}  // namespace
}  // namespace qm::agent_catalog
