// Source trees for the snapshot tests: plain folders and real checkouts made
// in a private folder, with the temporary folder of the capture's ignore
// policy inside it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "cloud_bridge/snapshot/manifest.h"
#include "support/test_client.h"

namespace qm::cloud_bridge::test_support {

namespace fs = std::filesystem;

// The parent folders come first because an ofstream cannot create them. The mode is set after the
// write, so content also lands in a file meant to end up read-only, and chmod applies it without
// the umask.
inline void write_file(const std::string& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), mode);
}

// Runs git with the user's and the system's configuration out of the way.
inline void run_git_here(const std::string& where, const std::vector<std::string>& args) {
  // The -c options must precede the subcommand in args. They supply the identity that commits need
  // and let git fetch from local paths, submodules included.
  std::vector<std::string> argv = {"git", "-C", where, "-c", "protocol.file.allow=always",
                                   "-c", "user.name=Test", "-c", "user.email=t@example.invalid"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The program name is passed separately, so the copy starts one past "git".
  auto run = run_with_timeout("git", std::vector<std::string>(argv.begin() + 1, argv.end()), where,
                              {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                               {"HOME", where},
                               {"GIT_CONFIG_NOSYSTEM", "1"},
                               {"GIT_CONFIG_GLOBAL", "/dev/null"}},
                              std::chrono::seconds(60));
  auto* out = std::get_if<ProgramOutput>(&run);
  // ASSERT_TRUE returns from this helper only; the calling test carries on after a failure.
  ASSERT_TRUE(out && out->success()) << "git " << args[0] << ": " << (out ? out->stderr_bytes : "did not run");
}

// A workspace, its store and a temporary folder, all private to one test.
class SnapshotFixture : public ::testing::Test {
 protected:
  SnapshotFixture() {
    fs::create_directories(root);
    fs::create_directories(tmp);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }
  std::string at(const std::string& rel) const { return root + "/" + rel; }
  std::vector<std::string> paths_of(const Snapshot& snapshot) const {
    std::vector<std::string> out;
    for (const Entry& entry : snapshot.files) out.push_back(entry.path);
    return out;
  }
  const Entry* entry_of(const Snapshot& snapshot, const std::string& path) const {
    for (const Entry& entry : snapshot.files) {
      // The pointer leads into the caller's snapshot, so that must outlive it; a temporary will
      // not do.
      if (entry.path == path) return &entry;
    }
    return nullptr;
  }
  std::vector<std::string> manifests() const {
    std::vector<std::string> names;
    // directory_iterator throws on a missing folder, so a store without manifests gives an empty
    // list.
    if (!fs::exists(store + "/manifests")) return names;
    for (const auto& item : fs::directory_iterator(store + "/manifests")) names.push_back(item.path().filename());
    // Directory order is unspecified; sorting makes results comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  // Must stay the first member: the initialisers below call dir.path(), and members are
  // initialised in declaration order.
  qm::test::TempDir dir{"qmsnap"};
  std::string root = dir.path() + "/work";
  std::string store = dir.path() + "/store";
  std::string tmp = dir.path() + "/tmp";
};

}  // namespace qm::cloud_bridge::test_support
