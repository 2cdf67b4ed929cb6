/*
 * Checks how a workspace's relay identity is created, kept and refused on disk. The first
 * load_relay_identity call makes the folders and a 32-byte private key file, and later calls read
 * that file, so the key on disk decides the public key and host id. The tests change that file or
 * its folder between loads and look at both the result and what is left on disk. Permissions are
 * part of the contract: the key is readable by its owner alone, and a workspace folder open to
 * others is refused.
 */
#include "cloud_bridge/relay/identity.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "support/test_client.h"

namespace qm::cloud_bridge {
namespace {

namespace fs = std::filesystem;

X25519Key key_from_hex(const std::string& hex) {
  X25519Key key{};
  // Takes two digits for each byte, so "7707" gives 0x77, 0x07. The text must hold two digits for
  // every byte of the key.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
  return key;
}

unsigned mode_of(const std::string& path) {
  // Zeroed first, so a path that lstat cannot read yields mode 0 and fails the comparison instead
  // of giving a random value.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

class RelayIdentityTest : public ::testing::Test {
 protected:
  // The workspace starts without a relay and nothing exists under the bridge folder, so a test's
  // first load has to create everything.
  RelayIdentityTest() {
    workspace.id = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";
    workspace.root = "/r";
  }
  std::string bridge() const { return tmp.path() + "/cloud-bridge"; }
  std::string key_path() const { return bridge() + "/" + workspace.id + "/relay-private-key"; }

  test::TempDir tmp{"qmid"};
  Workspace workspace;
};

TEST(RelayKeys, PublicKeyAndHostIdOfAKnownSecret) {
  // The key agreement's published example pair.
  auto pub = x25519_public_from_secret(key_from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, key_from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  const std::string host = relay_host_id(*pub);
  EXPECT_EQ(host.size(), 32u);
  EXPECT_EQ(host.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(RelayIdentityTest, CreatedOnceAndStableAcrossLoads) {
  auto first = load_relay_identity(bridge(), workspace);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(mode_of(key_path()), 0600u);
  EXPECT_EQ(mode_of(bridge() + "/" + workspace.id), 0700u);
  EXPECT_EQ(mode_of(bridge()), 0700u);
  EXPECT_EQ(fs::file_size(key_path()), 32u);

  const Json& id = first.value().identity;
  const std::string public_key = id["public_key"];
  // 32 bytes in base64: the first 30 give 40 characters, the last two give three more and a single
  // '=', 44 in total.
  EXPECT_EQ(public_key.size(), 44u);
  EXPECT_EQ(public_key.back(), '=');
  EXPECT_EQ(public_key.substr(42, 1) == "=", false);
  X25519Key raw{};
  const std::string decoded = decode_base64(public_key).value();
  std::copy(decoded.begin(), decoded.end(), raw.begin());
  // The host id must follow from the public key that is published with it, so it is derived again
  // here from the decoded text.
  EXPECT_EQ(id["host_id"], relay_host_id(raw));
  EXPECT_EQ(id["enabled"], false);
  EXPECT_EQ(id.size(), 3u);

  // Adding a relay turns enabled to true; the key pair must not change with it.
  workspace.relay = Config{"https://cloud.example", std::string(32, 'a')};
  auto second = load_relay_identity(bridge(), workspace);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().private_key, first.value().private_key);
  EXPECT_EQ(second.value().identity["public_key"], id["public_key"]);
  EXPECT_EQ(second.value().identity["enabled"], true);
  // No temporary file is left beside the key.
  EXPECT_EQ(std::distance(fs::directory_iterator(bridge() + "/" + workspace.id), fs::directory_iterator()), 1);

  // With the file gone the next load makes a new secret, and the host id changes with it.
  fs::remove(key_path());
  auto fresh = load_relay_identity(bridge(), workspace);
  ASSERT_TRUE(fresh.ok());
  EXPECT_NE(fresh.value().identity["host_id"], id["host_id"]);
}

TEST_F(RelayIdentityTest, DamagedFilesAreRefusedAndLeftAlone) {
  ASSERT_TRUE(load_relay_identity(bridge(), workspace).ok());
  // Empty, one byte short and one byte long: only exactly 32 bytes count as a key.
  for (size_t size : {0u, 31u, 33u}) {
    const std::string content(size, '\x5a');
    std::ofstream(key_path(), std::ios::binary | std::ios::trunc) << content;
    // The second pass shows that the first refusal did not replace the damaged file with a new
    // key.
    for (int i = 0; i < 2; ++i) {
      auto r = load_relay_identity(bridge(), workspace);
      EXPECT_EQ(r.ok() ? "loaded" : r.error(), "Invalid saved cloud relay identity") << size;
    }
    EXPECT_EQ(test::slurp(key_path()), content);
  }
}

TEST_F(RelayIdentityTest, AWorkspaceFolderOpenToOthersIsRefused) {
  // The bridge folder gets mode 0700 below, leaving the workspace folder's 0755 as the only cause
  // for refusal. The modes are set by chmod because the umask affects those of create_directories.
  fs::create_directories(bridge() + "/" + workspace.id);
  ::chmod(bridge().c_str(), 0700);
  ::chmod((bridge() + "/" + workspace.id).c_str(), 0755);
  auto r = load_relay_identity(bridge(), workspace);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find(workspace.id), std::string::npos);
  EXPECT_EQ(mode_of(bridge() + "/" + workspace.id), 0755u);
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST_F(RelayIdentityTest, RacingFirstLoadsAgreeOnOneKey) {
  constexpr int kLoaders = 8;
  // Sized before the threads start, and each thread fills its own slot, so no lock is needed. The
  // results are read only after the joins.
  std::vector<std::optional<TextResult<RelayIdentity>>> results(kLoaders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLoaders; ++i) {
    threads.emplace_back([&, i] { results[i].emplace(load_relay_identity(bridge(), workspace)); });
  }
  for (auto& t : threads) t.join();
  auto on_disk = load_relay_identity(bridge(), workspace);
  ASSERT_TRUE(on_disk.ok());
  for (auto& r : results) {
    ASSERT_TRUE(r->ok()) << r->error();
    // A loader that lost the race must return the winner's key, not the one it made itself.
    EXPECT_EQ(r->value().private_key, on_disk.value().private_key);
  }
}

}  // namespace
}  // namespace qm::cloud_bridge
