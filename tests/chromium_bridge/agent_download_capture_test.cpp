// The download capture store: safe identifiers, secure capture roots, the
// bounds of its tables, retirement and exact removal of staged files.
#include "chromium_bridge/bridge/agent_download_capture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "support/test_client.h"

namespace qm::chromium_bridge {
namespace {

namespace fs = std::filesystem;

// The time the store sees in the CaptureStore tests. It sits at namespace scope because the store
// is given a plain function pointer, which could not reach a member of the fixture.
AgentDownloadTime g_now{};
AgentDownloadTime test_clock() { return g_now; }

// Counts cancellations and ignores pause and resume. It is reference counted, so a test that holds
// its own CefRefPtr can still read the count after the lease and the retired resources have let go
// of theirs.
class CountingCallback final : public CefDownloadItemCallback {
 public:
  void Cancel() override { ++cancels; }
  void Pause() override {}
  void Resume() override {}
  int cancels = 0;
  IMPLEMENT_REFCOUNTING(CountingCallback);
};

// The leases, the refusal records and the clock are globals shared by the whole process, so each
// test has to start from a known time and leave the tables empty for the next one.
class CaptureStore : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = AgentDownloadTime{} + std::chrono::hours(1);
    SetAgentDownloadClockForTesting(&test_clock);
    // Canonical because the temporary directory may itself lie behind a symbolic link, and the
    // tests compare resolved paths as exact strings. Mode 0700 then makes it a root that the store
    // accepts until a test changes it.
    root_ = fs::canonical(dir_.path()).string();
    chmod(root_.c_str(), 0700);
  }
  void TearDown() override {
    // Clearing comes first, so that it still runs against the test clock; only then is the
    // override taken away.
    ClearAllAgentDownloadCaptures();
    SetAgentDownloadClockForTesting(nullptr);
  }
  void touch(const std::string& name) { std::ofstream(root_ + "/" + name) << "x"; }
  bool exists(const std::string& name) { return fs::exists(root_ + "/" + name); }

  qm::test::TempDir dir_{"qmcap"};
  std::string root_;
  const AgentDownloadCaptureKey key_{"profile-a", 3};
};

TEST(DownloadIdentifiers, AreShortAsciiLettersDigitsAndDashes) {
  struct Case {
    std::string text;
    bool safe;
  };
  // The length limit is 128: 64 letters plus 64 digits pass, 129 letters do not. The last row
  // passes its length explicitly, since a plain literal would end at the NUL and become "a", which
  // is a safe identifier.
  const std::vector<Case> cases{
      {"", false},
      {std::string(129, 'a'), false},
      {std::string(64, 'a') + std::string(64, '7'), true},
      {"5f0c6a2e-1b9d-4c4e-9a7b-2f1e3d4c5b6a", true},
      {"a/b", false}, {"a.b", false}, {"..", false}, {"a_b", false}, {"a b", false},
      {"caf\xc3\xa9", false}, {std::string("a\0b", 3), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeDownloadIdentifier(c.text), c.safe) << c.text;
}

// Ownership, file type and write permission decide. 0755 is accepted although others can read it,
// while 0770 (group may write) and 0703 (others may write) are refused. Modes are set with chmod
// after creation because the umask would otherwise alter them.
TEST_F(CaptureStore, SecureRootsArePrivateRealDirectoriesOfThisUser) {
  const std::string base = root_;
  fs::create_directory(base + "/good");
  chmod((base + "/good").c_str(), 0700);
  fs::create_directory_symlink(base + "/good", base + "/link");
  fs::create_directory(base + "/real");
  chmod((base + "/real").c_str(), 0700);
  fs::create_directory(base + "/real/inner");
  chmod((base + "/real/inner").c_str(), 0755);
  fs::create_directory_symlink(base + "/real", base + "/parent-link");
  fs::create_directory(base + "/group");
  chmod((base + "/group").c_str(), 0770);
  fs::create_directory(base + "/other");
  chmod((base + "/other").c_str(), 0703);
  fs::create_directory(base + "/foreign");
  // Giving a directory to another user needs privilege. Without this stop, the foreign case below
  // would be tested on a directory that still belongs to the current user.
  ASSERT_EQ(chown((base + "/foreign").c_str(), 65534, 65534), 0) << "the tests run as root";
  std::ofstream(base + "/file") << "x";

  EXPECT_EQ(CanonicalSecureCaptureRoot(base + "/good"), base + "/good");
  EXPECT_EQ(CanonicalSecureCaptureRoot(base + "/good/"), base + "/good");
  // A link in a parent component resolves to the real directory.
  EXPECT_EQ(CanonicalSecureCaptureRoot(base + "/parent-link/inner"), base + "/real/inner");
  // "/link" is refused although it leads to the acceptable "/good": a link as the last component
  // is not followed, unlike the parent link above.
  for (const std::string refused : {std::string("relative/dir"), std::string(""), base + "/link", base + "/file",
                                    base + "/foreign", base + "/group", base + "/other", base + "/missing"}) {
    EXPECT_EQ(CanonicalSecureCaptureRoot(refused), std::nullopt) << refused;
  }
}

TEST_F(CaptureStore, TheLedgerHolds512AndKeepsWhatItHas) {
  AgentDownloadStagingLedger ledger;
  EXPECT_FALSE(ledger.Track(""));
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(ledger.Track("g" + std::to_string(i)));
  EXPECT_FALSE(ledger.Track("g512"));
  // A full ledger still answers true for a guid it already holds, and the size stays at 512. It
  // evicts nothing to make room, so a false result means the new guid is not tracked.
  EXPECT_TRUE(ledger.Track("g7"));
  EXPECT_EQ(ledger.size(), 512u);
}

TEST_F(CaptureStore, RefusedPendingDownloadsDropTheOldestAndCountUpTo512) {
  RejectedAgentDownloads record;
  // Guids g0 to g512 are 513 entries for 512 places, so g0 is dropped and g1 becomes the front.
  for (int i = 0; i < 513; ++i) AppendRejectedAgentDownload(record, {"g" + std::to_string(i), "u", "n"});
  EXPECT_EQ(record.pending.size(), 512u);
  EXPECT_EQ(record.pending.front().guid, "g1");
  EXPECT_EQ(record.dropped_records, 1u);
  // Equal guids are not merged: each append to the full list drops one more. That makes 1 + 599 =
  // 600 drops, and the counter stops at 512.
  for (int i = 0; i < 599; ++i) AppendRejectedAgentDownload(record, {"h", "u", "n"});
  EXPECT_EQ(record.dropped_records, 512u);

  RejectedAgentDownloads ids;
  // Identifier zero is ignored and does not even make the record non-empty.
  TrackRejectedAgentDownloadItem(ids, 0);
  EXPECT_TRUE(ids.empty());
  // The newest 512 of 2000 identifiers remain, so the smallest is 2000 - 512 + 1 = 1489. The order
  // list may run longer than the set, but it has its own limit.
  for (uint32_t i = 1; i <= 2000; ++i) TrackRejectedAgentDownloadItem(ids, i);
  EXPECT_EQ(ids.download_ids.size(), 512u);
  EXPECT_EQ(*ids.download_ids.begin(), 1489u);
  EXPECT_LT(ids.download_id_order.size(), 1025u);
}

// With nothing tracked, pending or staged there is nothing to refuse later, so retirement must not
// create an entry in the rejected table.
TEST_F(CaptureStore, RetiringAnEmptyLeaseLeavesNoRecord) {
  g_agent_download_capture_leases[key_] = AgentDownloadCaptureLease{"gen", root_};
  const RetiredAgentDownloadResources resources = RetireAgentDownloadCaptureLocked(key_);
  EXPECT_TRUE(resources.callbacks.empty());
  EXPECT_TRUE(resources.staged_files.empty());
  EXPECT_TRUE(g_agent_download_capture_leases.empty());
  EXPECT_TRUE(g_rejected_agent_downloads.empty());
}

TEST_F(CaptureStore, RetirementCancelsRemovesStagedFilesAndRecordsRefusalsFor30Seconds) {
  CefRefPtr<CountingCallback> callback = new CountingCallback;
  AgentDownloadCaptureLease lease{"gen", root_};
  // Item 5 has a guid and a callback, item 9 has neither, "gc" is still pending, and "gb" is known
  // to the staging ledger alone. Its file can therefore be found only through the ledger.
  lease.tracked[5] = TrackedAgentDownload{"ga", "https://a.example/a", "a.zip", callback.get(), false};
  lease.tracked[9] = TrackedAgentDownload{"", "https://a.example/b", "b.zip", nullptr, false};
  lease.pending.push_back({"gc", "https://a.example/c", "c.zip"});
  for (const char* guid : {"ga", "gb", "gc"}) {
    lease.staging_ledger.Track(guid);
    touch(guid);
  }
  touch("unrelated");
  g_agent_download_capture_leases[key_] = std::move(lease);
  RetiredAgentDownloadResources resources;
  {
    // The mutex covers only taking the lease out of the table. The callbacks and staged files come
    // back in the result and are dealt with after the lock is released.
    std::lock_guard lock(g_agent_download_mutex);
    resources = RetireAgentDownloadCaptureLocked(key_);
  }
  DisposeRetiredAgentDownloadResources(resources);
  EXPECT_EQ(callback->cancels, 1);
  for (const char* guid : {"ga", "gb", "gc"}) EXPECT_FALSE(exists(guid)) << guid;
  EXPECT_TRUE(exists("unrelated"));
  ASSERT_EQ(g_rejected_agent_downloads.count(key_), 1u);
  const RejectedAgentDownloads& record = g_rejected_agent_downloads[key_];
  EXPECT_EQ(record.download_ids, (std::set<uint32_t>{5, 9}));
  // Item 9 is refused by its number but has no guid to map, so only item 5 appears here.
  EXPECT_EQ(record.guids_by_download_id, (std::map<uint32_t, std::string>{{5, "ga"}}));
  EXPECT_EQ(record.pending.size(), 1u);
  EXPECT_EQ(record.staged_roots_by_guid.size(), 3u);
  // The clock has not moved since retirement, so the record's age is exactly the added time. The
  // limit is inclusive: at 30 seconds it has already expired.
  EXPECT_FALSE(record.expired(g_now + std::chrono::seconds(29)));
  EXPECT_TRUE(record.expired(g_now + std::chrono::seconds(30)));
}

TEST_F(CaptureStore, RemovalTouchesOnlyTheExactFileOfAPrivateRoot) {
  fs::create_directory(root_ + "/sub");
  touch("sub/kept");
  touch("g1");
  touch("g2");
  fs::create_directory(root_ + "/gdir");
  // Only "g1" qualifies. "sub/kept" contains a slash and so names no direct child, "gdir" is a
  // directory, and "g9" comes with an empty root.
  RemoveExactStagedDownloads({{"g1", root_}, {"sub/kept", root_}, {"gdir", root_}, {"g9", ""}});
  EXPECT_FALSE(exists("g1"));
  EXPECT_TRUE(exists("sub/kept"));
  EXPECT_TRUE(exists("gdir"));

  // A root that became group-writable, or was swapped for a link, keeps its files.
  chmod(root_.c_str(), 0770);
  RemoveExactStagedDownloads({{"g2", root_}});
  EXPECT_TRUE(exists("g2"));
  chmod(root_.c_str(), 0700);
  fs::create_directory(root_ + "/target");
  touch("target/g3");
  fs::create_directory_symlink(root_ + "/target", root_ + "/swapped");
  RemoveExactStagedDownloads({{"g3", root_ + "/swapped"}});
  EXPECT_TRUE(exists("target/g3"));
  // Another user's directory is left alone too.
  fs::create_directory(root_ + "/foreign");
  touch("foreign/g4");
  // A private mode leaves ownership as the reason for the refusal.
  chmod((root_ + "/foreign").c_str(), 0700);
  ASSERT_EQ(chown((root_ + "/foreign").c_str(), 65534, 65534), 0);
  RemoveExactStagedDownloads({{"g4", root_ + "/foreign"}});
  EXPECT_TRUE(exists("foreign/g4"));
}

TEST_F(CaptureStore, ClearingABrowserRemovesItsRecordAndFilesAndIgnoresIdentifierZero) {
  AgentDownloadCaptureLease lease{"gen", root_};
  lease.staging_ledger.Track("g1");
  touch("g1");
  g_agent_download_capture_leases[{key_.profile_identity, 0}] = lease;
  ClearAgentDownloadCapture(key_.profile_identity, 0);
  EXPECT_EQ(g_agent_download_capture_leases.size(), 1u);
  EXPECT_TRUE(exists("g1"));
  // The lease is dropped without touching the disk, so "g1" is still there and the next step can
  // reach it only through the refusal record.
  g_agent_download_capture_leases.clear();

  g_rejected_agent_downloads[key_].staged_roots_by_guid["g1"] = root_;
  ClearAgentDownloadCapture(key_.profile_identity, key_.browser_identifier);
  EXPECT_TRUE(g_rejected_agent_downloads.empty());
  EXPECT_FALSE(exists("g1"));
}

// Random operations on one lease and its record: no table outgrows its bound.
TEST_F(CaptureStore, RandomOperationsKeepEveryTableBounded) {
  // A fixed seed makes every run repeat the same steps, so a failure can be reproduced.
  std::mt19937 random(66);
  // 1500 possible guids against limits of 512 make the tables fill up and still bring frequent
  // repeats.
  const auto guid = [&] { return "g" + std::to_string(random() % 1500); };
  // A failed ASSERT returns from this lambda only, so the loop below carries on after it.
  const auto check = [&] {
    for (const auto& [key, lease] : g_agent_download_capture_leases) {
      ASSERT_LE(lease.pending.size(), 512u);
      ASSERT_LE(lease.tracked.size(), 512u);
      ASSERT_LE(lease.tracked_ids_by_guid.size(), 512u);
      // Case 1 appends after making room, so this list may reach 1025, while the record's list
      // must stay below that.
      ASSERT_LE(lease.tracked_order.size(), 1025u);
      ASSERT_LE(lease.staging_ledger.size(), 512u);
    }
    for (const auto& [key, record] : g_rejected_agent_downloads) {
      ASSERT_LE(record.pending.size(), 512u);
      ASSERT_LE(record.download_ids.size(), 512u);
      ASSERT_LE(record.guids_by_download_id.size(), 512u);
      ASSERT_LT(record.download_id_order.size(), 1025u);
      ASSERT_LE(record.staged_roots_by_guid.size(), 512u);
      ASSERT_LE(record.dropped_records, 512u);
    }
  };
  std::lock_guard lock(g_agent_download_mutex);
  g_agent_download_capture_leases[key_] = AgentDownloadCaptureLease{"gen", root_};
  for (int step = 0; step < 100000; ++step) {
    auto& lease = g_agent_download_capture_leases[key_];
    const uint32_t id = 1 + random() % 3000;
    switch (random() % 8) {
      case 0: {
        const std::string g = guid();
        // The pending limit is kept by this step itself; the ledger then decides whether the new
        // guid may enter at all.
        if (lease.pending.size() >= 512) lease.pending.pop_front();
        if (lease.staging_ledger.Track(g)) lease.pending.push_back({g, "u", "n"});
        break;
      }
      case 1:
        if (!lease.tracked.contains(id)) {
          // Room is made before the identifier is added. If the guid drawn next is already mapped,
          // no tracked entry is created, and the order list keeps an identifier that is not in the
          // table.
          EnsureTrackedAgentDownloadCapacity(lease);
          lease.tracked_order.push_back(id);
        }
        {
          const std::string g = guid();
          if (!lease.tracked_ids_by_guid.contains(g)) {
            // The old guid's mapping goes before the new one is stored, or it would keep pointing
            // at an item that no longer carries it.
            if (!lease.tracked[id].guid.empty()) lease.tracked_ids_by_guid.erase(lease.tracked[id].guid);
            lease.tracked[id].guid = g;
            lease.tracked_ids_by_guid[g] = id;
          }
        }
        break;
      case 2:
        RemoveTrackedAgentDownload(lease, id);
        break;
      case 3:
        AppendRejectedAgentDownload(g_rejected_agent_downloads[key_], {guid(), "u", "n"});
        break;
      case 4: {
        RejectedAgentDownloads& record = g_rejected_agent_downloads[key_];
        TrackRejectedAgentDownloadItem(record, id);
        if (record.download_ids.contains(id)) record.guids_by_download_id[id] = guid();
        break;
      }
      case 5: {
        RejectedAgentDownloads& record = g_rejected_agent_downloads[key_];
        record.staged_roots_by_guid[guid()] = root_;
        // The insertion can bring the map to 513 entries; this call brings it back within 512.
        BoundStagedRoots(record.staged_roots_by_guid, nullptr);
        break;
      }
      case 6:
        // One step in 8 × 50 = 400 retires the lease, about 250 times in the run. The returned
        // resources are dropped because the invented guids have no files.
        if (random() % 50 == 0) {
          RetireAgentDownloadCaptureLocked(key_);
          g_agent_download_capture_leases[key_] = AgentDownloadCaptureLease{"gen", root_};
        }
        break;
      default:
        lease.staging_ledger.Remove(guid());
        break;
    }
    if (step % 97 == 0) check();
  }
  check();
}

}  // namespace
}  // namespace qm::chromium_bridge
