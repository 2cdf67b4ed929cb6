// The snapshot requests of a Mac in process: blob reads in chunks from the
// one-entry size cache, and the receipt rules of ack.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>

#include "base/encoding.h"
#include "cloud_bridge/enrolment.h"
#include "cloud_bridge/registry.h"
#include "cloud_bridge/snapshot/capture.h"
#include "cloud_bridge/snapshot_support.h"
#include "cloud_bridge/snapshot_transfer.h"

namespace qm::cloud_bridge {
namespace {

using test_support::write_file;
namespace fs = std::filesystem;

const std::string kWorkspace = "0c1f4a52-7a43-4a8e-9a4b-2f7f1b9d0a01";

class SnapshotTransfer : public test_support::SnapshotFixture {
 protected:
  // The base constructor has already set up the folders and the environment. The root has to exist
  // before registration, since fs::canonical throws on a missing path.
  SnapshotTransfer() {
    fs::create_directories(root);
    state = new_cloud_bridge_state(dir.path() + "/bridge");
    MirrorRegistration registration{kWorkspace, fs::canonical(root), "mac-a", "Studio", std::string(32, 't')};
    EXPECT_EQ(register_mirror(*state, registration), std::nullopt);
    // Redirects the fixture's store from its default to the folder the bridge uses for this
    // workspace, so that manifest and blob paths built in the tests hit the real files.
    store = workspace_folder(state->bridge_dir, kWorkspace);
  }
  // Looks the workspace up afresh on each call, so a test sees what the previous request recorded.
  Workspace workspace() { return find_local_bridge(*state, kWorkspace).value(); }
  Mirror mirror() {
    // The copy is made under the lock and returned, so the expectations can read it after the lock
    // is released.
    std::lock_guard<std::mutex> guard(state->records_lock);
    return state->records.workspaces.at(kWorkspace).mirrors.at("mac-a");
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed capture
  // is reported and yields an empty Snapshot.
  Snapshot capture() {
    auto snapshot = capture_and_record_snapshot(*state, workspace());
    EXPECT_TRUE(snapshot.ok()) << snapshot.error();
    return snapshot.ok() ? snapshot.value() : Snapshot{};
  }
  // Folds an answer into one string, "ok" or the error text, so success and refusal are checked by
  // the same comparison.
  std::string read_error(const Json& params) {
    auto answer = read_snapshot_blob(*state, workspace(), params);
    return answer.ok() ? "ok" : answer.error();
  }

  std::shared_ptr<CloudBridgeState> state;
};

TEST_F(SnapshotTransfer, CaptureRecordsTheGenerationAndCountsRevisions) {
  write_file(at("a.txt"), "a");
  const Snapshot first = capture();
  EXPECT_EQ(first.revision, 1u);
  EXPECT_EQ(first.epoch, state->epoch);
  EXPECT_EQ(workspace().latest, first.generation);
  // The tree has not changed, yet the second capture still takes the next revision.
  EXPECT_EQ(capture().revision, 2u);
  // Saved: a new state reads the latest generation back.
  auto reloaded = new_cloud_bridge_state(state->bridge_dir);
  // Two captures have run by now. The latest generation still equals the first, because unchanged
  // content keeps its generation while the revision moves on.
  EXPECT_EQ(find_local_bridge(*reloaded, kWorkspace).value().latest, first.generation);
}

TEST_F(SnapshotTransfer, BlobsAreReadInChunksUpToTheirListedSize) {
  // The size is 2 * 524288 + 1, which leaves a single byte for the third chunk.
  std::string content(1048577, '\0');
  // Cut to a byte, i * 7 + 3 runs through all 256 values, as 7 is odd, so zero bytes and bytes
  // above 127 also pass through base64.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + 3);
  write_file(at("big.bin"), content);
  write_file(at("small.txt"), "small");
  const Snapshot snapshot = capture();
  // The test relies on big.bin being listed before small.txt: files[0] is the large blob here and
  // files[1] the small one below.
  const std::string digest = snapshot.files[0].digest;
  std::string joined;
  uint64_t offset = 0;
  // The expected next offsets of four reads starting at 0, 524288, 1048576 and 1048577. The last
  // starts exactly at the end: it succeeds, adds no bytes and leaves the offset where it was.
  for (uint64_t expected : {524288u, 1048576u, 1048577u, 1048577u}) {
    auto answer = read_snapshot_blob(*state, workspace(),
                                     {{"generation", snapshot.generation}, {"digest", digest}, {"offset", offset}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value()["next_offset"], expected);
    joined += decode_base64(answer.value()["data"].get<std::string>()).value();
    offset = expected;
  }
  EXPECT_EQ(joined, content);
  // One past the size is refused, whereas an offset equal to the size was accepted above.
  EXPECT_EQ(read_error({{"generation", snapshot.generation}, {"digest", digest}, {"offset", 1048578}}),
            "Invalid blob offset");
  // An offset that is no unsigned integer reads from the start.
  for (const Json& odd : {Json(-1), Json(1.5), Json("10")}) {
    auto answer = read_snapshot_blob(*state, workspace(),
                                     {{"generation", snapshot.generation}, {"digest", snapshot.files[1].digest},
                                      {"offset", odd}});
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(answer.value()["data"], encode_base64("small"));
    // All five bytes of "small" fit in one chunk, so the next offset is the blob's size.
    EXPECT_EQ(answer.value()["next_offset"], 5);
  }
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Digests are matched exactly, so the same digest in capitals is not found.
  EXPECT_EQ(read_error({{"generation", snapshot.generation}, {"digest", upper}}), "Blob is not in this generation");
  EXPECT_EQ(read_error({{"generation", snapshot.generation}}), "Missing digest");
  EXPECT_EQ(read_error({{"digest", digest}}), "Missing generation");
  // A malformed generation is refused for its form, before it could show up as a missing manifest
  // file.
  EXPECT_EQ(read_error({{"generation", "abc"}, {"digest", digest}}), "Invalid source generation");

  // A digest of another generation is not in this one.
  write_file(at("other.txt"), "other");
  const Snapshot next = capture();
  const Entry* other = nullptr;
  // Ends up pointing into next.files, which stays alive for the rest of the test; it remains null
  // if other.txt was not captured.
  for (const Entry& e : next.files) other = e.path == "other.txt" ? &e : other;
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(read_error({{"generation", snapshot.generation}, {"digest", other->digest}}),
            "Blob is not in this generation");
  // A blob cut short on disk fails the read instead of answering fewer bytes.
  ASSERT_EQ(::truncate((store + "/blobs/" + digest).c_str(), 100), 0);
  EXPECT_EQ(read_error({{"generation", snapshot.generation}, {"digest", digest}}),
            "Blob is shorter than its listed size");
}

TEST_F(SnapshotTransfer, ReadsOfOneGenerationParseItsManifestOnce) {
  write_file(at("a.txt"), "a");
  const Snapshot first = capture();
  write_file(at("b.txt"), "b");
  const Snapshot second = capture();
  const Json read_first = {{"generation", first.generation}, {"digest", first.files[0].digest}};
  const Json read_second = {{"generation", second.generation}, {"digest", second.files[0].digest}};
  // This first read loads the manifest into the cache; the reads after the removal depend on it.
  ASSERT_EQ(read_error(read_first), "ok");
  // With its manifest gone, the cached generation still serves reads...
  fs::remove(store + "/manifests/" + first.generation + ".json");
  EXPECT_EQ(read_error(read_first), "ok");
  EXPECT_EQ(read_error(read_first), "ok");
  // ...until a read of another generation replaces the entry.
  EXPECT_EQ(read_error(read_second), "ok");
  // The entry now belongs to the second generation, so this read has to go to disk, where the
  // manifest is gone.
  EXPECT_EQ(read_error(read_first), "No such file or directory (os error 2)");
  // A failed load keeps the entry it had.
  fs::remove(store + "/manifests/" + second.generation + ".json");
  // The second manifest is gone as well, so only the cached entry can answer. It would fail here
  // if the failed load just above had emptied the cache.
  EXPECT_EQ(read_error(read_second), "ok");
}

TEST_F(SnapshotTransfer, AckRules) {
  write_file(at("a.txt"), "a");
  const Snapshot old_capture = capture();  // revision 1
  write_file(at("b.txt"), "b");
  const Snapshot snapshot = capture();  // revision 2
  // Fills in generation and epoch only when the key is absent, so a case can pass an empty string
  // and still reach the "Missing" refusals. The params are taken by value, which leaves the
  // caller's table unchanged.
  auto ack = [&](Json params) {
    if (!params.contains("generation")) params["generation"] = snapshot.generation;
    if (!params.contains("epoch")) params["epoch"] = state->epoch;
    auto answer = acknowledge_snapshot(*state, workspace(), "mac-a", params);
    if (answer.ok()) EXPECT_EQ(answer.value(), Json::object());
    return answer.ok() ? std::string("ok") : answer.error();
  };
  // Sets the request directly in the records, in memory only. The guard ends with the lambda, so
  // the lock is free again before the next ack.
  auto set_requested = [&](const std::string& generation) {
    std::lock_guard<std::mutex> guard(state->records_lock);
    state->records.workspaces.at(kWorkspace).mirrors.at("mac-a").requested = generation;
  };

  // Each row breaks one rule. Sixty-four nines are a well-formed generation without a manifest; a
  // negative or textual revision counts as missing; revision 3 is ahead of the 2 the manifest
  // holds; and the last row names an epoch other than the state's.
  struct Refusal {
    Json params;
    std::string error;
  } refusals[] = {
      {{{"status", "partial"}, {"revision", 1}}, "Invalid source receipt outcome"},
      {{{"generation", ""}, {"revision", 1}}, "Missing generation"},
      {{{"generation", std::string(64, '9')}, {"revision", 1}}, "No such file or directory (os error 2)"},
      {{{"epoch", ""}, {"revision", 1}}, "Missing epoch"},
      {{{"revision", -1}}, "Missing receipt revision"},
      {{{"revision", "2"}}, "Missing receipt revision"},
      {{{"revision", 3}}, "Stale or invalid source receipt"},
      {{{"epoch", "0f0e0d0c-0b0a-4908-8706-050403020100"}, {"revision", 1}}, "Stale or invalid source receipt"},
  };
  for (const auto& r : refusals) EXPECT_EQ(ack(r.params), r.error) << r.params;
  // No refusal may leave a partial acknowledgement behind.
  EXPECT_FALSE(mirror().acknowledged.has_value());

  // Without status: applied; without conflict_count: 0.
  set_requested(snapshot.generation);
  ASSERT_EQ(ack({{"revision", 2}, {"conflict_count", 4}, {"status", "conflicts"}}), "ok");
  EXPECT_EQ(mirror().acknowledged, snapshot.generation);
  EXPECT_EQ(mirror().acknowledged_status, "conflicts");
  EXPECT_EQ(mirror().conflict_count, 4u);
  EXPECT_EQ(mirror().acknowledged_revision, 2u);
  EXPECT_FALSE(mirror().requested.has_value());

  // An older receipt of the same epoch arriving late changes nothing but
  // still clears the request it names.
  set_requested(old_capture.generation);
  ASSERT_EQ(ack({{"generation", old_capture.generation}, {"revision", 1}}), "ok");
  EXPECT_EQ(mirror().acknowledged, snapshot.generation);
  EXPECT_EQ(mirror().acknowledged_status, "conflicts");
  EXPECT_FALSE(mirror().requested.has_value());

  // A superseded receipt keeps the acknowledgement and clears `requested`.
  set_requested(snapshot.generation);
  // The receipt has no status, which would otherwise store "applied"; the status staying
  // "conflicts" shows that the fields were left alone.
  ASSERT_EQ(ack({{"revision", 2}, {"superseded", true}}), "ok");
  EXPECT_EQ(mirror().acknowledged_status, "conflicts");
  EXPECT_FALSE(mirror().requested.has_value());

  // The same revision again replaces the fields; a "conflicts" receipt
  // without a count stores 0. A request for another generation stays.
  set_requested(old_capture.generation);
  // The stored count was 4, so reading 0 afterwards proves it was overwritten rather than kept.
  ASSERT_EQ(ack({{"revision", 2}, {"status", "conflicts"}}), "ok");
  EXPECT_EQ(mirror().conflict_count, 0u);
  ASSERT_EQ(ack({{"revision", 2}}), "ok");
  EXPECT_EQ(mirror().acknowledged_status, "applied");
  // The receipt names the newer generation, so the request for the older one is still open.
  EXPECT_EQ(mirror().requested, old_capture.generation);

  // The fields are saved.
  auto reloaded = new_cloud_bridge_state(state->bridge_dir);
  // Read through a second state built from the same folder, so these values come from disk and not
  // from the records in memory.
  const Mirror saved = find_local_bridge(*reloaded, kWorkspace).value().mirrors.at("mac-a");
  EXPECT_EQ(saved.acknowledged, snapshot.generation);
  EXPECT_EQ(saved.acknowledged_epoch, state->epoch);
  EXPECT_EQ(saved.acknowledged_revision, 2u);
  EXPECT_EQ(saved.acknowledged_status, "applied");
}

TEST_F(SnapshotTransfer, AckOfAnotherEpochReplacesAnyRevision) {
  write_file(at("a.txt"), "a");
  capture();
  // The tree is unchanged, so this is the same generation at revision 2, and a receipt for
  // revision 1 is not ahead of it.
  const Snapshot snapshot = capture();  // revision 2
  {
    std::lock_guard<std::mutex> guard(state->records_lock);
    Mirror& m = state->records.workspaces.at(kWorkspace).mirrors.at("mac-a");
    // Within one epoch a stored revision of 90 would make revision 1 a late receipt that changes
    // nothing. Revisions are only comparable inside an epoch, so with a different stored epoch the
    // new receipt wins.
    m.acknowledged_epoch = "an earlier run";
    m.acknowledged_revision = 90;
  }
  ASSERT_TRUE(acknowledge_snapshot(*state, workspace(), "mac-a",
                                   {{"generation", snapshot.generation}, {"epoch", state->epoch}, {"revision", 1}})
                  .ok());
  EXPECT_EQ(mirror().acknowledged_revision, 1u);
  EXPECT_EQ(mirror().acknowledged_epoch, state->epoch);
}

}  // namespace
}  // namespace qm::cloud_bridge
