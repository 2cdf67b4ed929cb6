// The limits of one snapshot at their edges (file count, total size, the
// manifest text), and a daemon killed in the middle of a capture.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "cloud_bridge/snapshot/capture.h"
#include "cloud_bridge/snapshot/manifest.h"
#include "cloud_bridge/snapshot_support.h"
#include "support/test_client.h"

namespace qm::cloud_bridge {
namespace {

using test_support::write_file;
namespace fs = std::filesystem;

class SnapshotLimits : public test_support::SnapshotFixture {
 protected:
  TextResult<Snapshot> capture() { return capture_source_snapshot(root, store, "epoch", 1, {}); }
  std::string error_of(const TextResult<Snapshot>& result) { return result.ok() ? "ok" : result.error(); }
};

TEST_F(SnapshotLimits, OneHundredThousandFilesPassAndOneMoreFails) {
  for (int d = 0; d < 100; ++d) {
    const std::string folder = at("d" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 1000; ++f) write_file(folder + "/f" + std::to_string(f), "");
  }
  write_file(at("one-more"), "");
  EXPECT_EQ(error_of(capture()), "Source checkpoint exceeds its file limit");
  fs::remove(at("one-more"));
  auto snapshot = capture();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot.value().files.size(), 100000u);
}

TEST_F(SnapshotLimits, FourGibibytesPassAndOneByteMoreFails) {
  const std::string big = at("big.bin");
  write_file(big, "");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kSnapshotSizeLimit + 1)), 0);
  EXPECT_EQ(error_of(capture()), "Source checkpoint exceeds its 4 GiB limit");
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kSnapshotSizeLimit)), 0);
  auto snapshot = capture();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot.value().files.at(0).size, kSnapshotSizeLimit);
  // The blob of a sparse file keeps its holes.
  struct stat st;
  ASSERT_EQ(::stat((store + "/blobs/" + snapshot.value().files[0].digest).c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), kSnapshotSizeLimit);
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 1u << 20);
}

// Links cost no copy, so their paths under `ignored` make a manifest of an
// exact length: 16 MiB passes, one character more fails. Long paths through
// one deep folder keep the number of links small.
TEST_F(SnapshotLimits, ManifestOfSixteenMebibytesPassesAndOneCharacterMoreFails) {
  std::string prefix;
  for (int i = 0; i < 14; ++i) prefix += std::string(250, static_cast<char>('a' + i)) + "/";
  const size_t longest = prefix.size() + 250;
  // "[[],[" + quoted paths joined by "," + "]]" is 6 + 3n + the path bytes.
  const size_t count = (kManifestTextLimit - 6 + longest + 2) / (longest + 3);
  const size_t path_bytes = kManifestTextLimit - 6 - 3 * count;
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = path_bytes / count + (i < path_bytes % count ? 1 : 0);
    ASSERT_LE(length, longest);
    std::string name = std::to_string(i) + "-";
    name.resize(length - prefix.size(), 'x');
    paths.push_back(prefix + name);
  }
  fs::create_directories(at(prefix));
  for (const std::string& path : paths) fs::create_symlink("nowhere", at(path));
  auto snapshot = capture();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_EQ(snapshot.value().ignored.size(), count);
  EXPECT_EQ(snapshot_content_text(snapshot.value().files, snapshot.value().ignored).size(), kManifestTextLimit);
  std::string shortest = paths.back();
  fs::rename(at(shortest), at(shortest + "z"));
  EXPECT_EQ(error_of(capture()), "Source manifest exceeds 16 MiB");
}

// SIGKILL while a capture copies: no manifest on disk is torn, and the next
// daemon captures and removes the copy left behind.
TEST(SnapshotKill, ADaemonKilledDuringACaptureLeavesNoTornManifest) {
  qm::test::TempDir files{"qmsk"};
  const std::string root = files.path() + "/work";
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 200; ++i) {
    chunk[0] = static_cast<char>('a' + i % 26);
    chunk[1] = static_cast<char>('a' + i / 26);
    write_file(root + "/f" + std::to_string(i), chunk);
  }
  const std::string workspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
  const std::vector<std::string> env = {"QUILLMORET_ARTIFACT_OUTBOX_DIR=" + files.path() + "/outbox"};
  const Json registration = {{"workspace_id", workspace}, {"root", root}, {"token", std::string(32, 't')},
                             {"device", "Studio"}};
  const std::string store = files.path() + "/outbox/cloud-bridge/" + workspace;
  auto blob_count = [&] {
    size_t count = 0;
    if (!fs::exists(store + "/blobs")) return count;
    for (const auto& item : fs::directory_iterator(store + "/blobs")) count += item.path().filename().string()[0] != '.';
    return count;
  };
  {
    qm::test::TestDaemon daemon(env);
    ASSERT_TRUE(daemon.ready());
    auto mac = daemon.client("mac-a");
    ASSERT_FALSE(mac.call("cloud.bridge.register", registration)->contains("error"));
    mac.send_request("cloud.bridge.capture", {{"workspace_id", workspace}});
    ASSERT_TRUE(qm::test::eventually([&] { return blob_count() >= 20; }, std::chrono::seconds(60)));
    daemon.process().kill(SIGKILL);
    daemon.process().wait(std::chrono::seconds(10));
  }
  if (fs::exists(store + "/manifests")) {
    for (const auto& item : fs::directory_iterator(store + "/manifests")) {
      const std::string name = item.path().filename();
      if (name[0] == '.') continue;  // an unfinished atomic write, never read as a manifest
      EXPECT_TRUE(parse_json_strict(qm::test::slurp(item.path())).has_value()) << name;
    }
  }
  qm::test::TestDaemon daemon(env);
  ASSERT_TRUE(daemon.ready());
  auto mac = daemon.client("mac-a");
  auto answer = mac.call("cloud.bridge.capture", {{"workspace_id", workspace}}, std::chrono::seconds(120));
  ASSERT_TRUE(answer && answer->contains("result")) << (answer ? answer->dump() : "no answer");
  EXPECT_EQ((*answer)["result"]["files"].size(), 200u);
  for (const auto& item : fs::directory_iterator(store + "/blobs")) {
    EXPECT_NE(item.path().filename().string()[0], '.') << item.path();
  }
}

}  // namespace
}  // namespace qm::cloud_bridge
