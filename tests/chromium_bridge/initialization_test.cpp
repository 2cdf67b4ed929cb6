/*
 * Starts the engine in a separate host process and judges the start by its answer, the folders
 * left on disk and the engine calls in the host's journal. The answer's value is 0 for a refusal
 * or failure, 1 for lasting storage, 2 when another process owns the profile and 3 for
 * session-only storage. The host must be bootstrapped before `init`, and switches, environment,
 * bundle and scripted failures must be in place before the `init` they are to affect. The cases
 * follow a path from its checks, through the choice of storage, to the removal of session folders.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "chromium_bridge/bridge_host.h"

namespace qm::chromium_bridge::test {
namespace {

namespace fs = std::filesystem;

// Compared with whole log lines, so any change of wording in the bridge must be made here too.
const char* const kSessionOnlyLog =
    "[Chromium] macOS Keychain Safe Storage is unavailable; using private session-only browser storage.";
// The bundle identifier under which the mock keychain switch yields lasting storage; with another
// identifier the same switch ends in session-only storage.
const char* const kSmokeBundle = "ai.quillmoret.chromium.runtime-smoke";

// The mask keeps the set-id and sticky bits, so a stray one fails the comparison with 0700. A
// missing path gives 0, which no expected mode equals.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The session-only roots inside `root`.
std::vector<std::string> session_roots(const std::string& root) {
  std::vector<std::string> found;
  // The iterator throws if `root` does not exist, so this is for use after a start has made the
  // folder.
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".ephemeral-session-")) found.push_back(entry.path().string());
  }
  return found;
}

// Resolves symbolic links, as the paths in the engine's settings are resolved; throws if the path
// does not exist.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

// Each test gets a fresh host process. dir_ is declared before host_, so the host is destroyed
// first and the folder it works in afterwards.
class CacheRootTest : public ::testing::Test {
 protected:
  void SetUp() override { host_.bootstrap(); }
  std::string dir() const { return dir_.path(); }
  Json init(const std::string& path) { return host_.send("init " + path); }

  qm::test::TempDir dir_{"qmcr"};
  BridgeHost host_;
};

TEST_F(CacheRootTest, RefusesUnsafeRootsWithTheirTexts) {
  const char* kAbsolute = "Chromium cache root must be an absolute UTF-8 path.";
  const char* kUnsafe = "Chromium cache root contains an unsafe path component.";
  const char* kLink = "Chromium cache root components must be real directories, not symbolic links.";
  const char* kNotDirectory = "Chromium cache root contains a non-directory component.";
  fs::create_directories(dir() + "/real");
  fs::create_directory_symlink(dir() + "/real", dir() + "/link");
  std::ofstream(dir() + "/file") << "x";
  // A path of exactly 1023 bytes that ends in the regular file: it passes
  // the length check and fails only at the walk.
  std::string parent = dir();
  while (parent.size() + 212 < 1023) parent += "/" + std::string(200, 'd');
  // The loop adds 201 bytes at a time and stops at 811 or more, at most 1011, which leaves 11 to
  // 211 bytes for the file name, within the usual limit of 255. From a 20-byte folder it reaches
  // 824, and the name gets 1023 - 824 - 1 = 198.
  fs::create_directories(parent);
  const std::string long_path = parent + "/" + std::string(1023 - parent.size() - 1, 'f');
  std::ofstream(long_path) << "x";
  ASSERT_EQ(long_path.size(), 1023u);

  struct Case {
    std::string command;
    const char* error;
  };
  // The lengths sit one past their limits: 256 letters in a component, and 1 + 1022 + 1 = 1024
  // bytes in the whole path. That last path is also a single oversized component, yet the length
  // text is expected, so the length is checked before the components. Links and regular files are
  // refused both midway and as the last component.
  for (const Case& c : {
           Case{"init_null", kAbsolute},
           Case{"init ", kAbsolute},
           Case{"init relative/root", kAbsolute},
           Case{"init /", "Chromium cache root must be a non-root absolute path."},
           Case{"init " + dir() + "//root", kUnsafe},
           Case{"init " + dir() + "/./root", kUnsafe},
           Case{"init " + dir() + "/../root", kUnsafe},
           Case{"init " + dir() + "/" + std::string(256, 'c'), kUnsafe},
           Case{"init " + dir() + "/root/", "Chromium cache root must not end with a separator."},
           Case{"init " + dir() + "//root/", kUnsafe},  // the first failure wins
           Case{"init /" + std::string(1022, 'a') + "b", "Chromium cache root is too long."},
           Case{"init " + long_path, kNotDirectory},
           Case{"init " + dir() + "/link/root", kLink},
           Case{"init " + dir() + "/link", kLink},
           Case{"init " + dir() + "/file/root", kNotDirectory},
           Case{"init " + dir() + "/file", kNotDirectory},
       }) {
    const Json answer = host_.send(c.command);
    EXPECT_EQ(answer["value"], 0) << c.command;
    EXPECT_EQ(answer["error"], c.error) << c.command.substr(0, 120);
  }
  EXPECT_FALSE(fs::exists(dir() + "/real/root"));  // nothing made through the link
  // One host takes all the cases, so a refused path must leave the runtime down for the next.
  EXPECT_EQ(host_.send("initialized")["value"], false);
}

TEST_F(CacheRootTest, RootsOfOthersOrOpenToOthersAreRefused) {
  const char* kPrivate = "Chromium cache root must be an owned private directory.";
  fs::create_directory(dir() + "/shared");
  // The mode is set separately because create_directory's own is subject to the umask. Group write
  // access leads to refusal here, whereas the 0755 folder in the next test is accepted and
  // tightened.
  chmod((dir() + "/shared").c_str(), 0770);
  EXPECT_EQ(init(dir() + "/shared")["error"], kPrivate);
  EXPECT_EQ(mode_of(dir() + "/shared"), 0770u);  // left as it was
  // The first half has already run by now; the skip covers only the part that needs chown.
  if (geteuid() != 0) GTEST_SKIP() << "making a folder of another user needs root";
  fs::create_directories(dir() + "/theirs");
  // Root can enter this folder regardless of its owner, so the refusal has to come from the
  // ownership check and not from a failed access.
  ASSERT_EQ(chown((dir() + "/theirs").c_str(), 12345, 12345), 0);
  EXPECT_EQ(init(dir() + "/theirs")["error"], kPrivate);
}

TEST_F(CacheRootTest, MakesMissingComponentsPrivateAndTightensAnOwnRoot) {
  fs::create_directory(dir() + "/open");
  chmod((dir() + "/open").c_str(), 0755);
  const Json answer = init(dir() + "/open");
  EXPECT_EQ(answer["value"], 3) << answer.dump();
  EXPECT_EQ(mode_of(dir() + "/open"), 0700u);
  EXPECT_EQ(init(dir() + "/made/a/b")["value"], 3);  // validated, and the runtime is already up
  // The folders on the way are checked too, not just the last one.
  for (const char* made : {"/made", "/made/a", "/made/a/b"}) EXPECT_EQ(mode_of(dir() + made), 0700u) << made;
}

TEST(ChromiumRuntimeInitialization, SessionOnlyStorageWhenTheKeychainIsNotUsable) {
  qm::test::TempDir dir("qmcr");
  BridgeHost host;
  host.bootstrap();
  // Drops what bootstrap recorded, so the counts below start at `init`.
  host.control({{"op", "journal"}, {"clear", true}});
  const Json answer = host.send("init " + dir.path() + "/cache");
  ASSERT_EQ(answer["value"], 3) << answer.dump();
  EXPECT_EQ(host.send("initialized")["value"], true);
  const auto lines = host.control({{"op", "log"}})["lines"];
  EXPECT_EQ(std::count(lines.begin(), lines.end(), kSessionOnlyLog), 1);

  const auto roots = session_roots(dir.path() + "/cache");
  ASSERT_EQ(roots.size(), 1u);
  // The name carries the process id of the host. A later start uses it to tell abandoned roots
  // from those still in use.
  EXPECT_TRUE(fs::path(roots[0]).filename().string().starts_with(".ephemeral-session-" + std::to_string(host.pid()) + "-"));
  EXPECT_EQ(mode_of(roots[0]), 0700u);

  const auto initialize = host.calls("CefInitialize");
  ASSERT_EQ(initialize.size(), 1u);
  const Json& settings = initialize[0]["settings"];
  // The engine gets the private folder as its root and an empty cache_path, which in CEF means
  // that browsers keep their profile data in memory.
  EXPECT_EQ(settings["root_cache_path"], canonical(roots[0]));
  EXPECT_EQ(settings["cache_path"], "");
  // The engine is driven from the host's own main loop: the external pump is on and CEF's separate
  // loop thread is off.
  EXPECT_EQ(settings["external_message_pump"], 1);
  EXPECT_EQ(settings["windowless_rendering_enabled"], 0);
  EXPECT_EQ(settings["multi_threaded_message_loop"], 0);
  EXPECT_EQ(settings["no_sandbox"], 0);
  EXPECT_EQ(settings["remote_debugging_port"], 0);
  EXPECT_EQ(settings["log_severity"], 3);
  // No bundle was set through the control, so the folder of the executable serves as the bundle,
  // and the helper's path is built beneath it.
  const std::string folder = fs::path(QM_CHROMIUM_BRIDGE_HOST).parent_path().string();
  EXPECT_EQ(settings["main_bundle_path"], folder);
  EXPECT_EQ(settings["browser_subprocess_path"],
            folder + "/Contents/Frameworks/Quillmoret Chromium Helper.app/Contents/MacOS/Quillmoret Chromium Helper");
  EXPECT_EQ(initialize[0]["args"]["argv"][0], QM_CHROMIUM_BRIDGE_HOST);
  EXPECT_EQ(initialize[0]["application"], true);

  // A second initialisation calls nothing.
  host.control({{"op", "journal"}, {"clear", true}});
  EXPECT_EQ(host.send("init " + dir.path() + "/cache")["value"], 3);
  EXPECT_TRUE(host.calls("CefInitialize").empty());

  // Shutdown removes the session-only root before it returns; then the
  // runtime can start again, with a new root.
  EXPECT_EQ(host.send("shutdown")["value"], true);
  EXPECT_FALSE(fs::exists(roots[0]));
  EXPECT_EQ(host.send("initialized")["value"], false);
  EXPECT_EQ(host.calls("CefShutdown").size(), 1u);
  EXPECT_EQ(host.send("init " + dir.path() + "/cache")["value"], 3);
  // The journal was cleared before the repeated `init`, which made no call, so this one call
  // belongs to the restart.
  EXPECT_EQ(host.calls("CefInitialize").size(), 1u);
  EXPECT_EQ(session_roots(dir.path() + "/cache").size(), 1u);
}

TEST(ChromiumRuntimeInitialization, StorageDecisionFollowsSwitchesAndTheForcedVariable) {
  struct Case {
    std::vector<std::string> arguments;
    const char* forced;
    const char* identifier;
    int result;
  };
  // Lasting storage takes the mock keychain switch and the smoke bundle's identifier, with nothing
  // forcing session-only storage. The variable forces it with "1" but not with "true" or an empty
  // value. The switch with an extra x must not count, so a match on its beginning is not enough.
  for (const Case& c : {
           Case{{"--use-mock-keychain"}, "", kSmokeBundle, 1},
           Case{{"--use-mock-keychain"}, "true", kSmokeBundle, 1},
           Case{{"--use-mock-keychain"}, "1", kSmokeBundle, 3},
           Case{{"--use-mock-keychain", "--force-ephemeral-chromium-storage"}, "", kSmokeBundle, 3},
           Case{{"--use-mock-keychain"}, "", "ai.quillmoret.other", 3},
           Case{{"--use-mock-keychainx"}, "", kSmokeBundle, 3},
       }) {
    qm::test::TempDir dir("qmcr");
    // Switches and environment are given to a process at its start, so each case needs a host of
    // its own.
    BridgeHost host(c.arguments, {{"QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE", c.forced}});
    const std::string label = c.arguments.back() + " forced=" + c.forced + " " + c.identifier;
    host.control({{"op", "bundle"}, {"path", dir.path() + "/Some.app"}, {"identifier", c.identifier}});
    host.bootstrap();
    const Json answer = host.send("init " + dir.path() + "/cache");
    ASSERT_EQ(answer["value"], c.result) << label << " " << answer.dump();
    const auto initialize = host.calls("CefInitialize");
    ASSERT_EQ(initialize.size(), 1u) << label;
    const Json& settings = initialize[0]["settings"];
    // Taken after `init`, because the folder must exist before it can be resolved.
    const std::string root = canonical(dir.path() + "/cache");
    if (c.result == 1) {
      EXPECT_EQ(settings["root_cache_path"], root) << label;
      EXPECT_EQ(settings["cache_path"], root + "/Default") << label;
      // Lasting storage puts the profile in Default under the root itself and leaves no session
      // folder beside it.
      EXPECT_TRUE(session_roots(root).empty()) << label;
    } else {
      EXPECT_TRUE(settings["root_cache_path"].get<std::string>().starts_with(root + "/.ephemeral-session-")) << label;
      EXPECT_EQ(settings["cache_path"], "") << label;
    }
    EXPECT_EQ(settings["main_bundle_path"], dir.path() + "/Some.app") << label;
    EXPECT_EQ(settings["browser_subprocess_path"],
              dir.path() + "/Some.app/Contents/Frameworks/Quillmoret Chromium Helper.app/Contents/MacOS/"
                           "Quillmoret Chromium Helper")
        << label;
    const auto lines = host.control({{"op", "log"}})["lines"];
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kSessionOnlyLog), c.result == 3 ? 1 : 0) << label;
  }
}

TEST(ChromiumRuntimeInitialization, EngineFailuresLeaveNothingRunning) {
  struct Case {
    int exit_code;
    int result;
    const char* error;
  };
  // Exit code 24 is told apart as a launch handed to the running process and gives 2; another
  // code, such as 7, gives 0 and is quoted in the text.
  for (const Case& c : {Case{24, 2, "An existing Quillmoret process owns the Chromium profile and was notified of "
                                    "this launch."},
                        Case{7, 0, "CefInitialize returned false (exit code 7)."}}) {
    qm::test::TempDir dir("qmcr");
    BridgeHost host;
    host.bootstrap();
    host.control({{"op", "script"}, {"call", "CefInitialize"}, {"result", false}, {"exit_code", c.exit_code}});
    const Json answer = host.send("init " + dir.path() + "/cache");
    EXPECT_EQ(answer["value"], c.result);
    EXPECT_EQ(answer["error"], c.error);
    EXPECT_EQ(host.send("initialized")["value"], false);
    EXPECT_EQ(host.calls("CefGetExitCode").size(), 1u);
    // The session-only root made for the attempt goes away.
    EXPECT_TRUE(qm::test::eventually([&] { return session_roots(dir.path() + "/cache").empty(); }));
    // A later attempt decides afresh and can succeed.
    host.control({{"op", "script"}, {"call", "CefInitialize"}, {"clear", true}});
    EXPECT_EQ(host.send("init " + dir.path() + "/cache")["value"], 3);
  }
}

TEST(ChromiumRuntimeInitialization, RemovesSessionRootsOfProcessesThatAreGone) {
  qm::test::TempDir dir("qmcr");
  const std::string root = dir.path() + "/cache";
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  // Waiting for the child matters: until it is reaped, an ended process still holds its id and can
  // pass for a living one.
  waitpid(dead, nullptr, 0);
  // Four cases: an ended process, the id 0, which names no owner, this test's own running process,
  // and an ended process in a name without the leading dot. The first two must go and the others
  // stay.
  const std::string gone = root + "/.ephemeral-session-" + std::to_string(dead) + "-AAAAAA";
  const std::string zero = root + "/.ephemeral-session-0-BBBBBB";
  const std::string live = root + "/.ephemeral-session-" + std::to_string(getpid()) + "-CCCCCC";
  const std::string other = root + "/ephemeral-session-" + std::to_string(dead) + "-DDDDDD";
  // The inner folder means that removal has to work on a root that is not empty.
  for (const auto& path : {gone, zero, live, other}) fs::create_directories(path + "/Default");
  BridgeHost host;
  host.bootstrap();
  ASSERT_EQ(host.send("init " + root)["value"], 3);
  // Removal may finish after `init` has answered, hence the wait. The folders to be kept are
  // checked after it, when the cleanup has demonstrably run.
  EXPECT_TRUE(qm::test::eventually([&] { return !fs::exists(gone) && !fs::exists(zero); }));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace qm::chromium_bridge::test
