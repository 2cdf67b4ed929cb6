/*
 * Checks how programs are found the way a user's login shell would find them: extending PATH,
 * looking a name up in it, running shells to read the PATH their profiles set, and choosing
 * between the results. The later tests build on the earlier steps, since a full lookup tries the
 * request's PATH, then the shells in order, then the extended PATH. Environment variables and the
 * current folder belong to the whole process, so scoped objects change them and put them back. The
 * lookup and login shell fixtures each work in a temporary folder, and the shell tests run real
 * bash and dash with HOME pointing there.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/login_shell.h"
#include "base/paths.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm {
namespace {

using test::ScopedEnv;

// Moves the whole process to another folder for one scope, so nothing running beside it may rely
// on relative paths meanwhile.
class ScopedCwd {
 public:
  // The old folder is read in the initializer, before the body changes it. If the change throws,
  // the destructor does not run, and the process is still where it was.
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// Parent folders come first because opening a file does not create them. The stream is a
// temporary, closed at the end of its statement, so the content is written before the mode is set.
// The explicit chmod gives exactly `mode`, whatever the umask is.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << content;
  ::chmod(path.c_str(), mode);
}

// Gone, or a zombie waiting for whoever inherited it to reap it.
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the process exists. Other errors, such as
  // EPERM, mean it is still there.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  // The state is the third field. Splitting at white space works while the command name has no
  // spaces, as with sleep. If the process vanishes before the read, the state stays empty and the
  // answer is false; a later call then gets ESRCH.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_field, comm, state;
  stat >> pid_field >> comm >> state;
  return state == "Z" || state == "X";
}

// Throws when the path does not exist, so call it after the file is made.
std::string real(const std::string& path) { return std::filesystem::canonical(path).string(); }

// The folders expected after those of HOME. Their order is part of the expectation, because the
// first match in a PATH wins.
constexpr const char* kFixed = "/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin:/usr/bin:/bin:/usr/sbin:/sbin";

std::string home_entries(const std::string& h) {
  return h + "/.local/bin:" + h + "/bin:" + h + "/.opencode/bin:" + h + "/.npm-global/bin:" + h + "/.bun/bin:" + h +
         "/.cargo/bin:" + h + "/.volta/bin:" + h + "/.local/share/pnpm";
}

// In the first case the empty entry and the second /a are dropped, and /usr/bin keeps its early
// place, so it is missing from the fixed tail. An empty HOME counts as none. A PATH with a byte
// that is not UTF-8 is dropped whole, /x included.
TEST(ExtendLoginPath, OrderAndDuplicates) {
  struct Case {
    const char* path;
    const char* home;
    std::string expected;
  } cases[] = {
      {"/a:/usr/bin::/a", "/h", "/a:/usr/bin:" + home_entries("/h") +
                                    ":/opt/homebrew/bin:/usr/local/bin:/opt/homebrew/sbin:/usr/local/sbin:/bin:/usr/sbin:/sbin"},
      {"/a", nullptr, std::string("/a:") + kFixed},
      {"/a", "", std::string("/a:") + kFixed},
      {nullptr, "/h", home_entries("/h") + ":" + kFixed},
      {"/bad\xff:/x", nullptr, kFixed},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(extend_login_path(), c.expected) << (c.path ? c.path : "(unset)");
  }
}

// Each test gets a new tree with one real program, a link to it, and three things that must not
// count as programs: a file without the execute bit, a folder and a link to nothing.
class ExecutableLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.file("link"));
    write_file(dir_.file("bin/tool"), "#!/bin/sh\n", 0755);
    write_file(dir_.file("bin/plain"), "data", 0644);
    std::filesystem::create_directories(dir_.file("bin/folder"));
    std::filesystem::create_symlink(dir_.file("bin/tool"), dir_.file("link/tool"));
    std::filesystem::create_symlink(dir_.file("nowhere"), dir_.file("bin/dangling"));
  }

  test::TempDir dir_;
};

TEST_F(ExecutableLookup, OnlyExecutableRegularFiles) {
  EXPECT_TRUE(is_executable_file(dir_.file("bin/tool")));
  EXPECT_TRUE(is_executable_file(dir_.file("link/tool")));
  for (const char* name : {"bin/plain", "bin/folder", "bin/dangling", "bin/absent"}) {
    EXPECT_FALSE(is_executable_file(dir_.file(name))) << name;
  }
  // Absent folders and empty entries are passed over without ending the search.
  EXPECT_EQ(find_in_path("tool", "/nonexistent::" + dir_.file("bin")), dir_.file("bin/tool"));
  EXPECT_EQ(find_in_path("plain", dir_.file("bin")), std::nullopt);
  // A name holding a slash is a path already, so the empty search list does not matter.
  EXPECT_EQ(find_in_path(dir_.file("bin/tool"), ""), dir_.file("bin/tool"));
}

TEST_F(ExecutableLookup, ResolveExecutableNamesAndForms) {
  // The ~/ form below expands from this HOME.
  ScopedEnv home("HOME", dir_.path().c_str());
  const std::string bin = dir_.file("bin");
  const std::string link = dir_.file("link");
  EXPECT_EQ(resolve_executable("  tool\t", std::nullopt, "/nonexistent:" + bin, false), bin + "/tool");
  // Canonical form resolves the link; without it the found path stays.
  EXPECT_EQ(resolve_executable("tool", std::nullopt, link, false), link + "/tool");
  EXPECT_EQ(resolve_executable("tool", std::nullopt, link, true), real(bin + "/tool"));
  EXPECT_EQ(resolve_executable("~/bin/tool", std::nullopt, "", false), bin + "/tool");
  // A relative path with a slash starts at the given working folder, and the result is expected in
  // canonical form even though the last argument is false.
  EXPECT_EQ(resolve_executable("bin/tool", dir_.path(), "", false), real(bin + "/tool"));
  EXPECT_EQ(resolve_executable(bin + "/tool", std::nullopt, "", false), bin + "/tool");

  // White space is trimmed at the ends but refused inside, as are DEL and U+0085, which is
  // \xc2\x85 in UTF-8. The last four are well-formed names with no executable regular file behind
  // them.
  for (const std::string bad : {std::string(""), std::string("   "), std::string(4097, 'a'), std::string("to\tol"),
                                std::string("tool\x7f"), std::string("tool\xc2\x85"), std::string("plain"),
                                std::string("folder"), std::string("dangling"), std::string("missing")}) {
    EXPECT_EQ(resolve_executable(bad, std::nullopt, bin, false), std::nullopt) << bad;
  }
}

TEST_F(ExecutableLookup, LeadingColonSearchesTheCurrentFolderFirst) {
  write_file(dir_.file("here/tool"), "#!/bin/sh\n", 0755);
  ScopedCwd cwd(dir_.file("here"));
  // An empty first entry stands for the current folder, so here/tool beats bin/tool. With the
  // colon at the end, bin is searched first and wins.
  EXPECT_EQ(resolve_executable("tool", std::nullopt, ":" + dir_.file("bin"), false), real(dir_.file("here/tool")));
  EXPECT_EQ(resolve_executable("tool", std::nullopt, dir_.file("bin") + ":", false), dir_.file("bin/tool"));
}

TEST(ShellCandidates, OrderLabelsAndPrimary) {
  {
    ScopedEnv shell("SHELL", "/usr/bin/zsh");
    // The configured shell is trimmed and goes ahead of SHELL, and only the first candidate is
    // primary.
    auto c = shell_candidates(std::string("  /bin/dash "));
    ASSERT_EQ(c.size(), 4u);
    EXPECT_EQ(c[0].shell, "/bin/dash");
    EXPECT_EQ(c[0].source, "configuredShell");
    EXPECT_TRUE(c[0].primary);
    EXPECT_EQ(c[1].shell, "/usr/bin/zsh");
    EXPECT_EQ(c[1].source, "systemShell");
    EXPECT_FALSE(c[1].primary);
    EXPECT_EQ(c[2].shell, "/bin/bash");
    EXPECT_EQ(c[2].source, "bash");
    EXPECT_EQ(c[3].shell, "/bin/sh");
    EXPECT_EQ(c[3].source, "posixShell");

    // A blank setting counts as no setting, so the system shell moves up and becomes primary.
    auto blank = shell_candidates(std::string("   "));
    ASSERT_EQ(blank.size(), 3u);
    EXPECT_EQ(blank[0].source, "systemShell");
    EXPECT_TRUE(blank[0].primary);
  }
  ScopedEnv shell("SHELL", nullptr);
  auto c = shell_candidates(std::nullopt);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0].shell, "/bin/sh");
  EXPECT_TRUE(c[0].primary);
}

// Login shells read their profiles from a HOME of the test's own.
class LoginShell : public ::testing::Test {
 protected:
  // ENV and BASH_ENV can name further startup files for a shell to read, so both are unset to
  // leave the profiles as the source of PATH.
  LoginShell()
      : home_env_("HOME", home_.path().c_str()),
        tmp_env_("TMPDIR", make_tmp().c_str()),
        env_("ENV", nullptr),
        bash_env_("BASH_ENV", nullptr) {}

  // Called while the members are still being initialized, which works because home_ is declared,
  // and so built, before tmp_env_.
  std::string make_tmp() {
    std::filesystem::create_directories(home_.file("tmp"));
    return home_.file("tmp");
  }

  void profile(const std::string& name, const std::string& body) { write_file(home_.file(name), body); }

  // Declared first so that it is destroyed last: the variables are restored before the folder they
  // name goes away.
  test::TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv tmp_env_;  // capture files land here, apart from other programs' files
  ScopedEnv env_;
  ScopedEnv bash_env_;
};

TEST_F(LoginShell, CapturesThePathDespiteNoiseFailuresAndHangs) {
  // The decoys check the parsing: a PATH= after a leading space is not at the line start, and one
  // with a blank value must not be taken for the answer.
  const std::string noisy =
      "echo 'welcome to the box'\n"
      "echo ' PATH=/not/at/line/start'\n"
      "echo 'PATH=   '\n"
      "export PATH=/qm/profile/bin:$PATH\n";
  struct Case {
    const char* shell;
    const char* file;
    std::string body;
    bool found;
  } cases[] = {
      {"/bin/bash", ".bash_profile", noisy, true},
      {"/bin/dash", ".profile", noisy, true},
      {"/bin/bash", ".bash_profile", "exit 3\n", false},
      {"/bin/dash", ".profile", "exit 4\n", false},
      {"/bin/bash", ".bash_profile", "sleep 30\n", false},
      {"/bin/dash", ".profile", "sleep 30\n", false},
  };
  for (const auto& c : cases) {
    // bash reads .profile when there is no .bash_profile, so a file left from the previous case
    // could change what this one runs.
    std::filesystem::remove(home_.file(".bash_profile"));
    std::filesystem::remove(home_.file(".profile"));
    profile(c.file, c.body);
    // Only a hanging profile waits out its limit; the others get all the
    // time a loaded machine needs.
    const bool hangs = c.body.rfind("sleep", 0) == 0;
    // The two durations meet in their common type, milliseconds, so the longer limit is 30000 ms.
    auto captured = capture_login_shell_path(c.shell, std::nullopt,
                                             hangs ? std::chrono::milliseconds(1500) : std::chrono::seconds(30));
    if (c.found) {
      ASSERT_TRUE(captured.has_value()) << c.shell << " " << c.body;
      // rfind with position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(captured->rfind("/qm/profile/bin:", 0), 0u) << *captured;
    } else {
      EXPECT_EQ(captured, std::nullopt) << c.shell << " " << c.body;
    }
  }
  // No capture file is left behind.
  EXPECT_TRUE(std::filesystem::is_empty(home_.file("tmp")));
}

TEST_F(LoginShell, HangingProfileIsKilledWithItsChildren) {
  profile(".profile", "echo $$ > " + home_.file("shell.pid") + "\nsleep 30 & echo $! > " + home_.file("child.pid") +
                          "\nwait\n");
  // A loaded machine may not reach the profile's child within the limit;
  // then the kill comes before there is a child, so try again with more time.
  pid_t child = 0;
  // The limits are 500, 2000, 8000 and 32000 ms, so there are at most four tries.
  for (auto limit = std::chrono::milliseconds(500); child <= 0 && limit <= std::chrono::seconds(32); limit *= 4) {
    EXPECT_EQ(capture_login_shell_path("/bin/dash", std::nullopt, limit), std::nullopt);
    // If the file is absent or still empty, the read leaves child at 0 and the loop goes on.
    std::ifstream(home_.file("child.pid")) >> child;
  }
  ASSERT_GT(child, 0);
  // The killed shell cannot reap its child, so the end of the child is waited for instead of
  // checked once.
  EXPECT_TRUE(test::eventually([&] { return process_gone(child); }));
}

TEST_F(LoginShell, WorkingFolderMustExist) {
  profile(".profile", "export PATH=/qm/w:$PATH\n");
  EXPECT_TRUE(capture_login_shell_path("/bin/dash", home_.path(), std::chrono::seconds(3)).has_value());
  // A missing working folder fails the capture; the shell is not run from some other folder
  // instead.
  EXPECT_EQ(capture_login_shell_path("/bin/dash", home_.file("missing"), std::chrono::seconds(3)), std::nullopt);
  EXPECT_EQ(capture_login_shell_path("/nonexistent/shell", std::nullopt, std::chrono::seconds(3)), std::nullopt);
}

TEST_F(LoginShell, ResolvesThroughRequestThenShellsThenFallback) {
  // The same name sits in two folders, so the path in the result shows which stage found it.
  write_file(home_.file("req/qm-probe-tool"), "#!/bin/sh\n", 0755);
  write_file(home_.file("shellbin/qm-probe-tool"), "#!/bin/sh\n", 0755);
  profile(".profile", "export PATH=" + home_.file("shellbin") + ":$PATH\n");
  ScopedEnv shell("SHELL", "/bin/dash");

  auto from_request = resolve_login_shell_path("qm-probe-tool", std::nullopt, std::nullopt, home_.file("req"));
  ASSERT_TRUE(from_request.has_value());
  EXPECT_EQ(from_request->path, home_.file("req/qm-probe-tool"));
  // The request's PATH comes back as it was given, without the extra folders.
  EXPECT_EQ(from_request->path_env, home_.file("req"));
  EXPECT_EQ(from_request->source, "requestEnvironment");
  EXPECT_TRUE(from_request->authoritative);

  // A blank request PATH counts as none, so the search goes on to the shells.
  auto from_shell = resolve_login_shell_path("qm-probe-tool", std::nullopt, std::nullopt, std::string("  "));
  ASSERT_TRUE(from_shell.has_value());
  EXPECT_EQ(from_shell->path, home_.file("shellbin/qm-probe-tool"));
  EXPECT_EQ(from_shell->source, "systemShell");
  EXPECT_EQ(from_shell->path_env.rfind(home_.file("shellbin") + ":", 0), 0u);
  EXPECT_TRUE(from_shell->authoritative);

  // Found on the fallback only: a folder of extend_login_path under HOME.
  write_file(home_.file(".cargo/bin/qm-cargo-tool"), "#!/bin/sh\n", 0755);
  auto fallback = resolve_login_shell_path("qm-cargo-tool", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->source, "daemonFallback");
  EXPECT_FALSE(fallback->authoritative);
  EXPECT_EQ(resolve_login_shell_executable("qm-cargo-tool", std::nullopt, std::nullopt, std::nullopt),
            home_.file(".cargo/bin/qm-cargo-tool"));

  EXPECT_EQ(resolve_login_shell_path("qm-nowhere-tool", std::nullopt, std::nullopt, std::nullopt), std::nullopt);
}

TEST_F(LoginShell, HangingConfiguredShellFallsThroughToTheNext) {
  // The configured shell never exits; the system shell (dash, reading
  // .profile) reports. Only the configured one hangs, so the shells after
  // it can have all the time a loaded machine needs.
  const std::string hanging = home_.file("bin/hanging-shell");
  write_file(hanging, "#!/bin/sh\nsleep 600\n", 0755);
  profile(".profile", "export PATH=" + home_.file("dashbin") + ":$PATH\n");
  write_file(home_.file("dashbin/qm-dash-tool"), "#!/bin/sh\n", 0755);
  ScopedEnv shell("SHELL", "/bin/dash");
  ScopedEnv testing("QUILLMORET_RUNNING_TESTS", "1");
  ScopedEnv others("QUILLMORET_TEST_OTHER_SHELL_TIMEOUT_MS", "30000");
  auto found = resolve_login_shell_path("qm-dash-tool", std::nullopt, hanging, std::nullopt);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->source, "systemShell");
  EXPECT_EQ(found->path, home_.file("dashbin/qm-dash-tool"));

  // bash and sh read the same .profile and report the same PATH.
  auto candidates = collect_path_candidates(hanging, std::nullopt);
  // Two remain of the shells tried and the fallback: the hanging shell gives nothing, and equal
  // PATHs are merged under the first source that reported them.
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].source, "systemShell");
  EXPECT_EQ(candidates[0].path.rfind(home_.file("dashbin") + ":", 0), 0u) << candidates[0].path;
  EXPECT_TRUE(candidates[0].authoritative);
  EXPECT_EQ(candidates[1].source, "daemonFallback");
  EXPECT_FALSE(candidates[1].authoritative);
  // Comparable because this call sees the same HOME and PATH as the collection did.
  EXPECT_EQ(candidates[1].path, extend_login_path());
}

TEST_F(LoginShell, ManagedAgentProgramComesFirst) {
  const std::string program = home_.file(".quillmoret/bin/quillmoret");
  write_file(program, "#!/bin/sh\n", 0644);
  EXPECT_EQ(locate_managed_agent_program(home_.path()), std::nullopt);  // no execute bit
  ::chmod(program.c_str(), 0755);
  EXPECT_EQ(locate_managed_agent_program(home_.path()), program);

  // The managed folder goes in front, and the rest loses its empty entry and the second /a, so
  // /a::/b:/a becomes /a:/b.
  auto managed = prepend_managed_bin_to_path(std::nullopt, std::nullopt, std::string("/a::/b:/a"), home_.path());
  ASSERT_TRUE(managed.has_value());
  EXPECT_EQ(managed->name, "quillmoret");
  EXPECT_EQ(managed->path, program);
  EXPECT_EQ(managed->path_env, home_.file(".quillmoret/bin") + ":/a:/b");
  EXPECT_EQ(managed->source, "managedQuillmoret");
  EXPECT_TRUE(managed->authoritative);

  std::map<std::string, std::string> env{{"PATH", "/old"}, {"X", "1"}};
  // Replaces the old PATH value instead of adding to it, and leaves other variables alone.
  set_path_env(env, managed->path_env);
  EXPECT_EQ(env["PATH"], managed->path_env);
  EXPECT_EQ(env["X"], "1");
}

}  // namespace
}  // namespace qm
