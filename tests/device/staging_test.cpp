// The device state folder, the staged bridge files and the Node lookup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "device/node_runtime.h"
#include "device/staging.h"
#include "support/scoped_env.h"
#include "support/test_client.h"

namespace qm::device {
namespace {

using test::ScopedEnv;
using test::TempDir;
using test::slurp;

// These tests run the staging code and the Node lookup against real temporary folders and judge
// them by what is on disk afterwards. Staging is checked through contents, permission bits, inode
// numbers and modification times, taken before and after a second run; lstat is used so that a
// link is seen as itself and not as its target. The lookup is given a PATH of fake node scripts,
// each unsuitable in its own way, ahead of the one it should choose.
struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mode is set after writing because the umask limits the bits of a new file and an existing
// file keeps its old ones. The temporary stream closes at the end of its statement, so the text is
// on file before chmod.
void write_text(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

TEST(DeviceState, FolderFollowsHome) {
  ScopedEnv env;
  env.unset("HOME");
  EXPECT_EQ(device_bridge_dir().error().message, "HOME is not set");
  // An empty HOME counts as unset; joined as it is, it would give a path directly under the root.
  env.set("HOME", "");
  EXPECT_EQ(device_bridge_dir().error().message, "HOME is not set");
  env.set("HOME", "/home/u");
  EXPECT_EQ(*device_bridge_dir(), "/home/u/.quillmoret/device-bridge");
}

TEST(DeviceState, StagesEveryFilePrivatelyAndRewritesOnlyWhatChanged) {
  TempDir home;
  // The parent .quillmoret does not exist yet either, so staging has to create both levels.
  const std::string dir = home.file(".quillmoret/device-bridge");
  auto staged = stage_device_bridge_files(dir);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(*staged, dir + "/device-bridge.mjs");
  EXPECT_EQ(stat_of(dir).st_mode & 0777, 0700u);
  const auto files = device_bridge_files();
  ASSERT_EQ(files.size(), 6u);
  // The state after the first run is kept by file name, to tell later which files the second run
  // touched.
  std::map<std::string, struct stat> first;
  for (const auto& file : files) {
    const std::string path = dir + "/" + std::string(file.name);
    EXPECT_EQ(slurp(path), file.bytes) << path;
    EXPECT_EQ(stat_of(path).st_mode & 0777, 0600u) << path;
    first[std::string(file.name)] = stat_of(path);
  }
  // The embedded texts are the files of the source tree.
  EXPECT_EQ(files[0].bytes, slurp(std::string(QM_SOURCE_DIR) + "/src/device/bridge/device-bridge.mjs"));

  // The second run meets both reasons to write: one file with other contents and one that is
  // missing. The remaining four must stay as they are.
  write_text(dir + "/device-leases.mjs", "changed");
  ASSERT_EQ(::unlink((dir + "/device-bridge-lock.json").c_str()), 0);
  ASSERT_TRUE(stage_device_bridge_files(dir));
  for (const auto& file : files) {
    const std::string name(file.name);
    const struct stat now = stat_of(dir + "/" + name);
    EXPECT_EQ(slurp(dir + "/" + name), file.bytes) << name;
    const bool rewritten = name == "device-leases.mjs" || name == "device-bridge-lock.json";
    // write_text truncated device-leases.mjs in place and so kept its inode. A new number
    // therefore means that staging put a new file under the name instead of writing into the old
    // one.
    EXPECT_EQ(now.st_ino != first[name].st_ino, rewritten) << name;
    if (!rewritten) {
      EXPECT_EQ(now.st_mtim.tv_sec, first[name].st_mtim.tv_sec) << name;
      // A rewrite within the same second would show only in the nanoseconds.
      EXPECT_EQ(now.st_mtim.tv_nsec, first[name].st_mtim.tv_nsec) << name;
    }
  }
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    ++entries;
  }
  // The count catches leftovers under any name, not just those ending in .tmp.
  EXPECT_EQ(entries, files.size());
}

TEST(DeviceState, RefusesAFolderItCannotTrustAndNeverChangesIt) {
  TempDir root;
  const std::string open_dir = root.file("open");
  ASSERT_EQ(::mkdir(open_dir.c_str(), 0755), 0);
  ::chmod(open_dir.c_str(), 0755);
  const std::string private_dir = root.file("private");
  ASSERT_EQ(::mkdir(private_dir.c_str(), 0700), 0);
  // The link leads to an empty folder with mode 0700, so being a link is the only thing that can
  // be held against it.
  const std::string link = root.file("link");
  ASSERT_EQ(::symlink(private_dir.c_str(), link.c_str()), 0);
  const std::string file = root.file("file");
  write_text(file, "x", 0600);
  // The first three exist and fail the protection check. The last has a regular file as its
  // parent, so it fails earlier, when the folder is to be created, and gets the other text.
  struct Case {
    std::string dir;
    std::string prefix;
  } cases[] = {
      {open_dir, "Cannot protect device state: " + open_dir},
      {link, "Cannot protect device state: " + link},
      {file, "Cannot protect device state: " + file},
      {file + "/below", "Cannot create device state: "},
  };
  for (const auto& c : cases) {
    auto staged = stage_device_bridge_files(c.dir);
    ASSERT_FALSE(staged) << c.dir;
    EXPECT_EQ(staged.error().message.rfind(c.prefix, 0), 0u) << staged.error().message;
  }
  // The mode is still 0755: a folder that is too open is refused, not tightened and then used.
  EXPECT_EQ(stat_of(open_dir).st_mode & 0777, 0755u);
  EXPECT_TRUE(std::filesystem::is_empty(open_dir));
  EXPECT_TRUE(std::filesystem::is_empty(private_dir));
}

TEST(DeviceState, AStagedFileThatIsALinkIsReplacedNotFollowed) {
  TempDir root;
  const std::string dir = root.file("state");
  ASSERT_TRUE(stage_device_bridge_files(dir));
  const std::string elsewhere = root.file("elsewhere.txt");
  write_text(elsewhere, "keep me", 0600);
  const std::string staged = dir + "/device-mcp.mjs";
  ASSERT_EQ(::unlink(staged.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), staged.c_str()), 0);
  ASSERT_TRUE(stage_device_bridge_files(dir));
  // stat_of does not follow links, so a regular file here means that the link itself was replaced.
  EXPECT_TRUE(S_ISREG(stat_of(staged).st_mode));
  EXPECT_EQ(slurp(elsewhere), "keep me");
}

TEST(NodeRuntime, MajorVersionOfTheVersionOutput) {
  // Surrounding blanks and leading v's are dropped, and what stands before the first dot must be
  // digits throughout: "v22a.1" gives nothing rather than 22. "v99999999999.0" is all digits but
  // too large for an unsigned.
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"v22.3.0\n", 22}, {"vv24.1.0", 24}, {"  v18.19.1  \n", 18}, {"23", 23},
      {"v", std::nullopt}, {"", std::nullopt}, {"x22.1", std::nullopt}, {"v22a.1", std::nullopt},
      {"v-22.1", std::nullopt}, {"v99999999999.0", std::nullopt},
  };
  for (const auto& [text, major] : cases) EXPECT_EQ(node_major_version(text), major) << text;
}

TEST(NodeRuntime, TakesTheFirstRecentNodeThatAnswersInTime) {
  TempDir root;
  // Returns the folder and not the program, since folders are what PATH lists.
  auto fake_node = [&](const std::string& name, const std::string& body) {
    const std::string dir = root.file(name);
    std::filesystem::create_directories(dir);
    write_text(dir + "/node", "#!/bin/sh\n" + body + "\n", 0755);
    return dir;
  };
  const std::string old_node = fake_node("old", "echo v20.11.1");
  // The version would do, but the exit status of 1 rules this one out.
  const std::string failing = fake_node("failing", "echo v24.0.0; exit 1");
  const std::string hanging = fake_node("hanging", "exec /bin/sleep 60");
  const std::string garbled = fake_node("garbled", "echo node");
  const std::string folder_only = root.file("folder");
  // Here node is a directory, which can carry execute permission too, so that bit alone does not
  // make a program.
  std::filesystem::create_directories(folder_only + "/node");
  const std::string recent = fake_node("recent", "echo v22.1.0");
  // A higher version further along PATH must not win over the first suitable one.
  const std::string later = fake_node("later", "echo v25.0.0");

  ScopedEnv env;
  env.set("QUILLMORET_RUNNING_TESTS", "1");
  env.set("QUILLMORET_TEST_NODE_VERSION_MS", "1000");
  // The double colon leaves an empty entry, which by convention means the current folder; the
  // search has to get past it as well.
  env.set("PATH", old_node + "::" + failing + ":" + hanging + ":" + garbled + ":" + folder_only + ":" + recent + ":" +
                      later);
  auto found = find_node_runtime();
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, recent + "/node");

  // Without one on PATH only the fixed folders are left, never one of these.
  env.set("PATH", old_node + ":" + failing + ":" + garbled);
  auto fallback = find_node_runtime();
  // Whether the host has a Node in a fixed folder is unknown, so both outcomes are accepted, but a
  // path inside the test's folder never is.
  if (fallback) {
    EXPECT_EQ(fallback->rfind(root.path(), 0), std::string::npos) << *fallback;
  } else {
    EXPECT_EQ(fallback.error().message, "Device viewing requires Node.js 22 or newer on this host.");
  }
}

}  // namespace
}  // namespace qm::device
