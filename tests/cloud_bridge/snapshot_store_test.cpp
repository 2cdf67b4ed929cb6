// Capturing source snapshots in process, on real checkouts and plain
// folders: what is listed, what the manifest holds, the clean-up, and the
// races that must fail a capture instead of recording a torn tree.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "base/atomic_file.h"
#include "cloud_bridge/snapshot/capture.h"
#include "cloud_bridge/snapshot/manifest.h"
#include "cloud_bridge/snapshot/source_listing.h"
#include "cloud_bridge/snapshot_support.h"
#include "support/stderr_capture.h"

namespace qm::cloud_bridge {
namespace {

using test_support::run_git_here;
using test_support::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Captures temporary checkouts and plain folders into a store, then inspects what is left there:
// manifests named by generation, blobs named by digest, and a cache that spares unchanged files a
// second read. A typical test builds a tree, calls the fixture's capture and compares the snapshot
// with the disk. Hooks installed for the duration of a test count content reads or alter a file at
// a named point of the capture. Other tests write manifests by hand, to exercise reading,
// validation and diffing without a capture, or check the path walking on its own.
const std::string kEpoch = "3f1c0a9e-5b7d-4e21-9c8a-1d2e3f4a5b6c";

class SnapshotStore : public test_support::SnapshotFixture {
 protected:
  // The hooks objects are locals of the test bodies and are gone by now, also when an ASSERT has
  // ended the body early. Clearing the pointer keeps a later capture from calling into a dead
  // object.
  ~SnapshotStore() override { set_capture_test_hooks(nullptr); }
  // Retains nothing by default, so a test that wants an old manifest to outlive the capture must
  // pass its generation.
  TextResult<Snapshot> capture(uint64_t revision = 1, const std::set<std::string>& retained = {}) {
    return capture_source_snapshot(root, store, kEpoch, revision, retained);
  }
  // Moves a file's access and modification times into the past, so that the clean-up's age rule
  // can be tested without waiting.
  void age(const std::string& path, int seconds) {
    struct timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
  }
};

TEST_F(SnapshotStore, PlainFolderFollowsIgnoreRulesAndLeavesOutProtectedAndSkippedNames) {
  // .context/ is ignored here and its notes are still expected below, while debug.log stays out:
  // the ignore rules don't apply to that folder.
  write_file(at(".gitignore"), "*.log\n.context/\n");
  write_file(at("src/main.c"), "int main;\n");
  write_file(at("run.sh"), "#!/bin/sh\n", 0755);
  write_file(at("debug.log"), "noise");
  // No ignore rule names node_modules, bazel-out or build. They are left out for their names
  // alone, at the root as well as below lib/ and .context/.
  write_file(at("node_modules/x/index.js"), "x");
  write_file(at("bazel-out/k/out"), "x");
  write_file(at("lib/build/gen.o"), "x");
  write_file(at(".env"), "SECRET=1");
  // Protected names are matched whatever their case.
  write_file(at("cfg/.ENV.production"), "SECRET=2");
  // The three bytes are U+FF0E, the full-width full stop, so this name is a look-alike of .env and
  // has to be left out as well. The literal is split because the e of "env" is a hex digit and
  // would be drawn into the \x8E escape.
  write_file(at("\xEF\xBC\x8E" "env"), "SECRET=3");
  write_file(at(".quillmoret-prompt-1"), "p");
  write_file(at(".context/notes.md"), "notes");
  write_file(at(".context/node_modules/dep"), "x");
  fs::create_symlink("src/main.c", at("link.c"));
  fs::create_directories(at("elsewhere"));
  write_file(at("elsewhere/inner.txt"), "i");
  fs::create_directory_symlink("elsewhere", at("linked"));
  // Nothing ever writes to this pipe, so a capture that opened it with a plain blocking read would
  // hang instead of failing.
  ASSERT_EQ(::mkfifo(at(".context/pipe").c_str(), 0600), 0);

  auto snapshot = capture();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  // The paths come in byte order, which puts the dot names first. elsewhere/inner.txt appears
  // once, under its real folder and not again through the link.
  EXPECT_THAT(paths_of(snapshot.value()), ElementsAre(".context/notes.md", ".gitignore", "elsewhere/inner.txt",
                                                      "run.sh", "src/main.c"));
  // Links and the pipe are reported as ignored, whereas protected and skipped names are in neither
  // list. A linked folder counts as one entry, without the names behind it.
  EXPECT_THAT(snapshot.value().ignored, ElementsAre(".context/pipe", "link.c", "linked"));
  EXPECT_TRUE(entry_of(snapshot.value(), "run.sh")->executable);
  EXPECT_FALSE(entry_of(snapshot.value(), "src/main.c")->executable);
  EXPECT_EQ(entry_of(snapshot.value(), "src/main.c")->size, 10u);
  // The blob holds the bytes, private to us.
  const std::string blob = store + "/blobs/" + entry_of(snapshot.value(), "src/main.c")->digest;
  EXPECT_EQ(qm::test::slurp(blob), "int main;\n");
  struct stat st;
  ASSERT_EQ(::stat(blob.c_str(), &st), 0);
  // The blob is readable by its owner only. The execute bit of a source is kept in its manifest
  // entry, as checked for run.sh above.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The ignore-policy repository is gone.
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(SnapshotStore, CheckoutListsSubmoduleFilesCapturesIgnoredContextAndSkipsLinkedFolders) {
  const std::string sub = dir.path() + "/sub";
  fs::create_directories(sub);
  run_git_here(sub, {"init", "-q", "-b", "main"});
  write_file(sub + "/lib.c", "lib");
  run_git_here(sub, {"add", "lib.c"});
  run_git_here(sub, {"commit", "-q", "-m", "lib"});

  run_git_here(root, {"init", "-q", "-b", "main"});
  // The rule hides .context from git, yet plan.md, written below and never added, is expected in
  // the snapshot.
  write_file(at(".gitignore"), ".context\n");
  write_file(at("dir/file"), "tracked");
  // A folder called build is skipped in a plain folder, but here git tracks the file, and that
  // wins over the name.
  write_file(at("build/out.txt"), "tracked build output");
  run_git_here(root, {"add", ".gitignore", "dir/file", "build/out.txt"});
  run_git_here(root, {"commit", "-q", "-m", "base"});
  // Git also creates .gitmodules at this point, which is why that file is expected below although
  // the test never writes it.
  run_git_here(root, {"submodule", "add", "-q", sub, "vendor/sub"});
  write_file(at(".context/plan.md"), "plan");
  // The tracked folder becomes a link to a folder holding the same name.
  fs::create_directories(at("real"));
  write_file(at("real/file"), "through a link");
  // The index still names dir/file, and that path would now resolve through the link to the text
  // of real/file. It must not be captured that way: only the link itself is reported, as "dir".
  fs::remove_all(at("dir"));
  fs::create_directory_symlink("real", at("dir"));

  auto snapshot = capture();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  EXPECT_THAT(paths_of(snapshot.value()), ElementsAre(".context/plan.md", ".gitignore", ".gitmodules",
                                                      "build/out.txt", "real/file", "vendor/sub/lib.c"));
  EXPECT_THAT(snapshot.value().ignored, ElementsAre("dir"));
}

TEST_F(SnapshotStore, NonUtf8NameFailsTheCapture) {
  // The good file shows that one bad name fails the whole capture, instead of being dropped while
  // the rest is recorded.
  write_file(at("ok.txt"), "x");
  write_file(at("bad-\xFF.txt"), "x");
  auto snapshot = capture();
  ASSERT_FALSE(snapshot.ok());
  EXPECT_EQ(snapshot.error(), "Source filenames must be UTF-8");
  EXPECT_THAT(manifests(), IsEmpty());
}

TEST_F(SnapshotStore, GenerationIsTheDigestOfTheCompactContentAndAnUnchangedTreeReadsNothing) {
  // The name needs care in JSON: the quotes and the tab are escaped, while the two bytes of the
  // accented letter stay as they are. A writer that escaped any of them differently from Python
  // would give another digest.
  write_file(at("caf\xC3\xA9/menu \"du\" jour\t.txt"), "plat");
  write_file(at("a/b/c.txt"), "c");
  write_file(at("x.sh"), "#!/bin/sh\n", 0700);
  CaptureTestHooks hooks;
  set_capture_test_hooks(&hooks);
  auto first = capture(1);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(hooks.content_reads.load(), 3u);
  const std::string manifest = store + "/manifests/" + first.value().generation + ".json";

  // Recomputed apart from our writer: Python's compact JSON of the stored
  // [files, ignored], keys in the order the manifest holds them.
  const std::string script = dir.path() + "/gen.py";
  // end='' suppresses the newline, so the output can be compared with the generation as it stands.
  write_file(script,
             "import hashlib, json, sys\n"
             "m = json.load(open(sys.argv[1], encoding='utf-8'))\n"
             "text = json.dumps([m['files'], m['ignored']], separators=(',', ':'), ensure_ascii=False)\n"
             "print(hashlib.sha256(text.encode('utf-8')).hexdigest(), end='')\n");
  auto run = run_with_timeout("python3", {script, manifest}, dir.path(), {{"PATH", "/usr/bin:/bin"}},
                              std::chrono::seconds(30));
  auto* out = std::get_if<ProgramOutput>(&run);
  ASSERT_TRUE(out && out->success());
  EXPECT_EQ(out->stdout_bytes, first.value().generation);

  struct stat st;
  ASSERT_EQ(::stat(manifest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto stored = read_snapshot_manifest(store, first.value().generation);
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored.value().files, first.value().files);
  EXPECT_EQ(stored.value().epoch, kEpoch);
  EXPECT_EQ(stored.value().revision, 1u);

  // Only the revision differs. The digest covers the files and the ignored paths but not the epoch
  // or revision, so the generation is the same and its one manifest is rewritten with revision 2.
  // The read count stays at 3, as the digests come from the cache.
  auto second = capture(2);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().generation, first.value().generation);
  EXPECT_EQ(hooks.content_reads.load(), 3u);
  EXPECT_EQ(read_snapshot_manifest(store, second.value().generation).value().revision, 2u);

  // One changed file is read again, and only that one.
  write_file(at("a/b/c.txt"), "changed");
  auto third = capture(3);
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_NE(third.value().generation, first.value().generation);
  // Three reads from the first capture plus one for a/b/c.txt; the other two files are still taken
  // from the cache.
  EXPECT_EQ(hooks.content_reads.load(), 4u);
}

TEST_F(SnapshotStore, CleanUpKeepsRetainedAndYoungManifestsAndTheBlobsTheyName) {
  write_file(at("keep.txt"), "shared");
  write_file(at("old.txt"), "only in the first");
  auto first = capture(1);
  ASSERT_TRUE(first.ok()) << first.error();
  // Kept for later because only the first manifest names this blob, so it should go when that
  // manifest goes.
  const std::string old_blob = store + "/blobs/" + entry_of(first.value(), "old.txt")->digest;
  fs::remove(at("old.txt"));
  write_file(at("new.txt"), "only in the second");
  auto second = capture(2);
  ASSERT_TRUE(second.ok()) << second.error();
  fs::remove(at("new.txt"));
  write_file(at("third.txt"), "third");

  const std::string first_manifest = store + "/manifests/" + first.value().generation + ".json";
  const std::string second_manifest = store + "/manifests/" + second.value().generation + ".json";
  // Both manifests are made equally old, so that being retained is the only thing that tells them
  // apart in the next capture.
  age(first_manifest, 3700);
  age(second_manifest, 3700);
  // A leftover copy of a killed capture.
  write_file(store + "/blobs/.0b9d3c3e-8a51-4f0e-9bb8-6c2f5d9e1a77", "partial");
  // Clean-up runs as part of a capture. Here the first manifest is old and not retained, and the
  // second is old but retained.
  auto third = capture(3, {second.value().generation});
  ASSERT_TRUE(third.ok()) << third.error();
  EXPECT_FALSE(fs::exists(first_manifest));
  EXPECT_TRUE(fs::exists(second_manifest));
  EXPECT_FALSE(fs::exists(old_blob));
  EXPECT_FALSE(fs::exists(store + "/blobs/.0b9d3c3e-8a51-4f0e-9bb8-6c2f5d9e1a77"));
  // keep.txt is still in the tree, but new.txt is not: its blob survives solely because the
  // retained manifest names it.
  EXPECT_TRUE(fs::exists(store + "/blobs/" + entry_of(second.value(), "keep.txt")->digest));
  EXPECT_TRUE(fs::exists(store + "/blobs/" + entry_of(second.value(), "new.txt")->digest));
  // Once nothing retains it, the second manifest and its own blob go too.
  ASSERT_TRUE(capture(4).ok());
  // This capture retained nothing, and the second manifest still has its old time. keep.txt's blob
  // outlives it because the current tree has the same content.
  EXPECT_FALSE(fs::exists(second_manifest));
  EXPECT_FALSE(fs::exists(store + "/blobs/" + entry_of(second.value(), "new.txt")->digest));
  EXPECT_TRUE(fs::exists(store + "/blobs/" + entry_of(second.value(), "keep.txt")->digest));
}

TEST_F(SnapshotStore, DamagedKeptManifestIsSkippedAndLogged) {
  write_file(at("a.txt"), "a");
  fs::create_directories(store + "/manifests");
  // A well-formed generation as a file name, so it is the cut-off JSON inside that makes the
  // manifest unreadable.
  const std::string damaged(64, 'a');
  write_file(store + "/manifests/" + damaged + ".json", "{\"generation\":", 0600);
  write_file(store + "/blobs/" + std::string(64, 'b'), "unreferenced", 0600);
  // The lambda bounds the life of the stderr capture, which is over before the remaining checks
  // run.
  auto snapshot = [&] {
    qm::test::StderrCapture log(dir.path() + "/stderr");
    auto result = capture();
    EXPECT_THAT(log.text(), ::testing::HasSubstr("skipping unreadable source manifest " + damaged + ".json"));
    return result;
  }();
  ASSERT_TRUE(snapshot.ok()) << snapshot.error();
  // The damaged manifest is left in place. It doesn't hold up the rest of the clean-up either: the
  // blob that no readable manifest names is removed.
  EXPECT_TRUE(fs::exists(store + "/manifests/" + damaged + ".json"));
  EXPECT_FALSE(fs::exists(store + "/blobs/" + std::string(64, 'b')));
}

// Each race between the listing, the stamp and the copy fails the capture
// with its own text, writes no manifest and leaves no copy behind.
TEST_F(SnapshotStore, RacesFailWithSourceBusyAndRecordNothing) {
  // point is the hook call at which act changes target.txt, and error is the complete text the
  // capture must then return.
  struct Case {
    std::string name;
    std::string point;
    std::function<void(const std::string& file)> act;
    std::string error;
  };
  // The point decides which check catches the change. With the file open, its size gives it away:
  // 10 bytes cut to 1 is "shrank", and 4 bytes appended is "grew". A change between stamp and
  // open, or a rewrite after the copy, is "source changed", while a rename after the copy shows up
  // as a change of paths.
  const std::vector<Case> cases = {
      {"append while copying", "opened", [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; },
       "source_busy: source grew during capture"},
      {"truncate while copying", "opened", [](const std::string& f) { ::truncate(f.c_str(), 1); },
       "source_busy: source shrank during capture"},
      {"append after the stamp", "stamped", [](const std::string& f) { std::ofstream(f, std::ios::app) << "more"; },
       "source_busy: source changed during capture"},
      {"rename after the stamp", "stamped", [](const std::string& f) { fs::rename(f, f + ".moved"); },
       "source_busy: source changed during capture"},
      {"link after the stamp", "stamped",
       [](const std::string& f) {
         // The link leads to an existing regular file, so following it would quietly record the
         // content of other.txt under the name target.txt.
         fs::remove(f);
         fs::create_symlink("other.txt", f);
       },
       "source_busy: source changed during capture"},
      {"fifo after the stamp", "stamped",
       [](const std::string& f) {
         // With a pipe in the file's place, the capture has to report the change and not wait for
         // a writer.
         fs::remove(f);
         ::mkfifo(f.c_str(), 0600);
       },
       "source_busy: source changed during capture"},
      {"rename after the copy", "copied", [](const std::string& f) { fs::rename(f, f + ".moved"); },
       "source_busy: source paths changed during capture"},
      {"rewrite after the copy", "copied", [](const std::string& f) { write_file(f, "rewritten after it was copied"); },
       "source_busy: source changed during capture"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round starts without a tree and without a store. A cached digest or a blob from the
    // round before could spare target.txt its copy, and then the "opened" and "copied" points
    // might not be reached.
    fs::remove_all(root);
    fs::remove_all(store);
    write_file(at("other.txt"), "other");
    write_file(at("target.txt"), "0123456789");
    CaptureTestHooks hooks;
    // Hook paths are relative to the root. An empty path is accepted too, for a point that is
    // reported without naming a file; calls for other.txt change nothing.
    hooks.at = [&](std::string_view point, const std::string& path) {
      if (point == c.point && (path == "target.txt" || path.empty())) c.act(at("target.txt"));
    };
    set_capture_test_hooks(&hooks);
    auto snapshot = capture();
    // Cleared before the checks, because hooks dies at the end of this round and a failing ASSERT
    // leaves the test at once.
    set_capture_test_hooks(nullptr);
    ASSERT_FALSE(snapshot.ok());
    EXPECT_EQ(snapshot.error(), c.error);
    EXPECT_THAT(manifests(), IsEmpty());
    // A name with a leading dot is an unfinished copy. Finished blobs may remain after a failure,
    // as they are whole and a later clean-up can remove them.
    for (const auto& blob : fs::directory_iterator(store + "/blobs")) {
      EXPECT_NE(blob.path().filename().string()[0], '.') << blob.path();
    }
  }
}

TEST_F(SnapshotStore, ALargeTreeSpreadOverThreadsCapturesAsOneAndFailsAtItsFirstFault) {
  // Enough files for several threads in every step, 90 contents shared by
  // 100 files each.
  std::vector<std::string> paths;
  // Zero padding makes the order of creation the byte order too, so paths can be compared directly
  // with the snapshot. The last file, i = 8999, is d89/f8999.txt and holds "content 89", as 8999 %
  // 90 is 89.
  for (int i = 0; i < 9000; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "d%02d/f%04d.txt", i / 100, i);
    paths.push_back(name);
    write_file(at(name), "content " + std::to_string(i % 90) + "\n");
  }
  CaptureTestHooks hooks;
  set_capture_test_hooks(&hooks);
  auto first = capture(1);
  ASSERT_TRUE(first.ok()) << first.error();
  // However the work was divided, the entries must come back in listing order.
  EXPECT_EQ(paths_of(first.value()), paths);
  // Reads are counted per file, not per content: 9000 reads end in 90 blobs.
  EXPECT_EQ(hooks.content_reads.load(), 9000u);
  std::set<std::string> digests;
  for (const Entry& entry : first.value().files) digests.insert(entry.digest);
  EXPECT_EQ(digests.size(), 90u);
  // One blob per content, each holding it, and no copy left behind.
  size_t blobs = 0;
  for (const auto& blob : fs::directory_iterator(store + "/blobs")) {
    ++blobs;
    // This also catches leftovers, since the name of an unfinished copy is not one of the digests.
    EXPECT_TRUE(digests.count(blob.path().filename().string())) << blob.path();
  }
  EXPECT_EQ(blobs, 90u);
  const Entry* last = entry_of(first.value(), "d89/f8999.txt");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(qm::test::slurp(store + "/blobs/" + last->digest), "content 89\n");

  auto second = capture(2);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.value().generation, first.value().generation);
  EXPECT_EQ(hooks.content_reads.load(), 9000u);

  // A file the cache names turned into a link: ignored, not captured.
  fs::remove(at("d50/f5000.txt"));
  // The target is a regular file in the same folder. The capture must see the link itself, and
  // neither follow it nor answer from the cached entry for this path.
  fs::create_symlink("f5001.txt", at("d50/f5000.txt"));
  auto linked = capture(3);
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_THAT(linked.value().ignored, ElementsAre("d50/f5000.txt"));
  EXPECT_EQ(linked.value().files.size(), 8999u);
  EXPECT_EQ(entry_of(linked.value(), "d50/f5000.txt"), nullptr);
  EXPECT_EQ(hooks.content_reads.load(), 9000u);

  // A file far down the listing grows after its stamp.
  hooks.at = [&](std::string_view point, const std::string& path) {
    // The digest of this file has been in the cache since the first capture. Growing after the
    // stamp must fail the capture all the same.
    if (point == "stamped" && path == "d85/f8500.txt") std::ofstream(at(path), std::ios::app) << "more";
  };
  auto swapped = capture(4);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), "source_busy: source changed during capture");
  hooks.at = nullptr;
  // Three captures succeeded but left two manifests: the first two share a generation and so a
  // file name, and the one with the link has its own. The failed capture added none.
  EXPECT_EQ(manifests().size(), 2u);

  // A name that is no UTF-8, far down the listing.
  write_file(at("d88/bad-\xFF.txt"), "x");
  auto bad = capture(5);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Source filenames must be UTF-8");
}

TEST_F(SnapshotStore, StoreLimitCountsKeptManifestsAndBlobs) {
  // A kept manifest naming a large (sparse) blob, and one new file.
  const std::string big_digest(64, 'c');
  fs::create_directories(store + "/blobs");
  // The entry claims size 0 while the blob on disk is made huge below. The limit can only be
  // reached if the blob's real size is counted, not the size in the manifest.
  Snapshot kept{std::string(64, 'd'), {Entry{"big.bin", big_digest, 0, false}}, kEpoch, 1, {}};
  write_file(store + "/manifests/" + kept.generation + ".json", write_snapshot_manifest(kept), 0600);
  const uint64_t manifest_size = fs::file_size(store + "/manifests/" + kept.generation + ".json");
  write_file(at("new.txt"), "12345");
  const std::string big = store + "/blobs/" + big_digest;
  // With extra = 0, the big blob, the kept manifest and the 5 bytes of new.txt add up to exactly
  // the limit, which is still allowed. One byte more must fail.
  for (uint64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    fs::remove_all(store + "/blobs");
    // Without the cache and the earlier blob, new.txt has to be stored afresh in both rounds, so
    // its 5 bytes count each time.
    fs::remove(store + "/capture-cache.json");
    fs::create_directories(store + "/blobs");
    write_file(big, "");
    // Extending an empty file this way leaves a hole, so it has the full size without taking up
    // that space on disk.
    ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kSnapshotStoreLimit - manifest_size - 5 + extra)), 0);
    auto snapshot = capture();
    if (extra == 0) {
      EXPECT_TRUE(snapshot.ok()) << snapshot.error();
    } else {
      ASSERT_FALSE(snapshot.ok());
      EXPECT_EQ(snapshot.error(), "Snapshot storage limit reached; reconnect the Mac to acknowledge pending copies");
    }
    // Remove the new manifest, so the next round counts the same store.
    for (const auto& name : manifests()) {
      if (name != kept.generation + ".json") fs::remove(store + "/manifests/" + name);
    }
  }
}

TEST_F(SnapshotStore, ManifestReadingAndValidation) {
  fs::create_directories(store + "/manifests");
  const std::string gen(64, 'e');
  // Overwrites the one manifest file that the reads of gen go to, so each check sees just the text
  // put last.
  auto put = [&](const std::string& text) { write_file(store + "/manifests/" + gen + ".json", text, 0600); };
  const std::string digest(64, '1');
  const std::string entry = "{\"path\":\"a.txt\",\"digest\":\"" + digest + "\",\"size\":3,\"executable\":false}";

  // One character short, one too many, and 31 + 1 + 32 = 64 with a slash inside. The last has the
  // right length but would name a file in a subfolder.
  for (const std::string& bad : {std::string(63, 'e'), std::string(65, 'e'), std::string(31, 'e') + "/" +
                                 std::string(32, 'e')}) {
    EXPECT_EQ(read_snapshot_manifest(store, bad).error(), "Invalid source generation");
  }
  put("{\"generation\":\"" + gen + "\",\"files\":[" + entry + "],\"epoch\":\"e\",\"revision\":4}");
  auto read = read_snapshot_manifest(store, gen);
  ASSERT_TRUE(read.ok()) << read.error();
  // A manifest without "ignored" reads as having an empty list, whereas the missing revision below
  // is an error.
  EXPECT_THAT(read.value().ignored, IsEmpty());
  EXPECT_EQ(read.value().files[0].size, 3u);
  // The same generation in upper case is a valid name of a missing file.
  EXPECT_EQ(read_snapshot_manifest(store, std::string(64, 'E')).error(), "No such file or directory (os error 2)");

  put("{\"generation\":\"" + gen + "\",\"files\":[],\"epoch\":\"e\"}");
  EXPECT_EQ(read_snapshot_manifest(store, gen).error(), "missing field `revision`");
  // The array form of each record.
  put("[\"" + gen + "\",[[\"b.txt\",\"" + digest + "\",1,true]],\"e\",2,[\"l\"]]");
  read = read_snapshot_manifest(store, gen);
  ASSERT_TRUE(read.ok()) << read.error();
  // In the array form the position stands for the key: path, digest, size and executable for an
  // entry, and generation, files, epoch, revision and ignored for the manifest around it.
  EXPECT_EQ(read.value().files[0], (Entry{"b.txt", digest, 1, true}));
  EXPECT_THAT(read.value().ignored, ElementsAre("l"));

  // files and ignored are pasted into the manifest as raw JSON. An empty error means that
  // validation must succeed.
  struct Case {
    std::string files;
    std::string ignored;
    std::string error;
  } cases[] = {
      {entry, "[]", ""},
      {"{\"path\":\".ssh/id_rsa\",\"digest\":\"" + digest + "\",\"size\":1,\"executable\":false}", "[]",
       "Protected path in saved source manifest"},
      {entry, "[\".git\"]", "Protected path in saved source manifest"},
      {"{\"path\":\"a\",\"digest\":\"../../records.json\",\"size\":1,\"executable\":false}", "[]",
       "Invalid digest in saved source manifest"},
      {"{\"path\":\"a\",\"digest\":\"" + std::string(64, 'A') + "\",\"size\":1,\"executable\":false}", "[]",
       "Invalid digest in saved source manifest"},
  };
  for (const Case& c : cases) {
    put("{\"generation\":\"" + gen + "\",\"files\":[" + c.files + "],\"epoch\":\"e\",\"revision\":1,\"ignored\":" +
        c.ignored + "}");
    // Reading accepts each of these manifests, as it checks their form and not what the paths and
    // digests say. Code that needs those checks has to go through validate_saved_manifest. A
    // digest there must be in lower case, because blobs are looked up by it, and
    // "../../records.json" would lead out of the blob folder.
    EXPECT_TRUE(read_snapshot_manifest(store, gen).ok());
    auto validated = validate_saved_manifest(store, gen);
    EXPECT_EQ(validated.ok() ? "" : validated.error(), c.error) << c.files << c.ignored;
  }
}

TEST_F(SnapshotStore, DiffGivesTheDeltaFromAUsableBaseAndTheFullFormOtherwise) {
  const std::string d1(64, '1'), d2(64, '2'), d3(64, '3');
  Snapshot base{std::string(64, 'b'),
                {Entry{"gone.txt", d1, 1, false}, Entry{"same.txt", d2, 2, false}, Entry{"tool", d3, 3, false}},
                kEpoch, 1, {}};
  Snapshot protected_base = base;
  protected_base.generation = std::string(64, 'p');
  protected_base.files.push_back(Entry{".env", d1, 1, false});
  fs::create_directories(store + "/manifests");
  // Bases are looked up in the store by generation, so they must be written first. current is
  // handed over as an argument and never stored.
  for (const Snapshot* s : {&base, &protected_base}) {
    write_file(store + "/manifests/" + s->generation + ".json", write_snapshot_manifest(*s), 0600);
  }
  // Against base, gone.txt is missing, new.txt is added and same.txt is equal. tool has the same
  // digest and size and differs in its execute bit alone.
  Snapshot current{std::string(64, 'c'),
                   {Entry{"new.txt", d1, 1, false}, Entry{"same.txt", d2, 2, false}, Entry{"tool", d3, 3, true}},
                   kEpoch, 2, {"link"}};

  auto full = diff_snapshot_generations(store, current, Json::object()).value();
  EXPECT_EQ(full, snapshot_to_json(current));
  EXPECT_EQ(full["files"].size(), 3u);
  // No stored manifest, a base listing .env, and a string that is no generation. None is an error:
  // the caller gets the same full form as without a base, and can start over from that.
  for (const std::string& unusable : {std::string(64, 'f'), protected_base.generation, std::string("nonsense")}) {
    EXPECT_EQ(diff_snapshot_generations(store, current, {{"base", unusable}}).value(), full) << unusable;
  }

  // new.txt is both added and asked for, but may be listed only once. The 7 is no string and is
  // passed over without failing the request.
  auto delta = diff_snapshot_generations(store, current, {{"base", base.generation}, {"paths", {"new.txt", 7}}}).value();
  EXPECT_EQ(delta["base"], base.generation);
  EXPECT_EQ(delta["generation"], current.generation);
  EXPECT_EQ(delta["revision"], 2);
  EXPECT_EQ(delta["count"], 3);
  EXPECT_EQ(delta["ignored"], Json::array({"link"}));
  ASSERT_EQ(delta["changed"].size(), 2u);  // added (and requested: once), and the execute bit
  EXPECT_EQ(delta["changed"][0]["path"], "new.txt");
  EXPECT_EQ(delta["changed"][1]["path"], "tool");
  EXPECT_EQ(delta["changed"][1]["executable"], true);
  EXPECT_EQ(delta["removed"], Json::array({"gone.txt"}));

  // From the current generation, requested paths come back as they are.
  Json paths = Json::array({"zzz-missing", "same.txt", "aaa-missing"});
  // current has no manifest in the store, so a base equal to its generation has to be answered
  // from the argument. Nothing differs, which leaves just the requested paths in the delta.
  delta = diff_snapshot_generations(store, current, {{"base", current.generation}, {"paths", paths}}).value();
  ASSERT_EQ(delta["changed"].size(), 1u);
  EXPECT_EQ(delta["changed"][0]["path"], "same.txt");
  // Requested paths that don't exist count as removed, and come back sorted instead of in the
  // order asked for.
  EXPECT_EQ(delta["removed"], Json::array({"aaa-missing", "zzz-missing"}));
  EXPECT_EQ(delta["count"], 3);

  // Only the first 100,000 requested paths count.
  Json many = Json::array();
  // The repeats fill the limit although they name one file, so it is the requests that are counted
  // and not the distinct paths. The missing name after them is never looked at and can't appear in
  // "removed".
  for (int i = 0; i < 100000; ++i) many.push_back("same.txt");
  many.push_back("past-the-limit");
  delta = diff_snapshot_generations(store, current, {{"base", current.generation}, {"paths", many}}).value();
  EXPECT_EQ(delta["removed"], Json::array());
}

// There are three outcomes: an error for a path that must stop the caller, an empty value for one
// that is merely not a source file, and the file's stat data otherwise.
TEST_F(SnapshotStore, CheckSourceParentRefusesUnsafePathsAndFilesAsFolders) {
  write_file(at("file"), "x");
  write_file(at("dir/inner"), "y");
  fs::create_directory_symlink("dir", at("link"));
  EXPECT_EQ(check_source_parent(root, "../x").error(), "Unsafe source path: ../x");
  // A file where a folder is needed is an error, whereas a missing folder, as in missing/x below,
  // gives an empty value.
  EXPECT_EQ(check_source_parent(root, "file/below").error(), "Source parent is not a directory: file/below");
  EXPECT_TRUE(check_source_parent(root, "dir/inner").value().has_value());
  // link/inner would resolve to the dir/inner accepted just above, but a path through a link is
  // not followed.
  EXPECT_FALSE(check_source_parent(root, "link/inner").value().has_value());
  EXPECT_FALSE(check_source_parent(root, "dir").value().has_value());
  EXPECT_FALSE(check_source_parent(root, "missing/x").value().has_value());
}

// Manifests and caches we wrote ourselves are read without a JSON tree; any
// text must still read exactly as the general parser reads it.
TEST_F(SnapshotStore, StoredTextsReadAsTheGeneralParserReadsThem) {
  fs::create_directories(store + "/manifests");
  const std::string gen(64, 'e');
  const std::string digest(64, '1');
  // Reads one text by both routes, from the store and through the general parser. They must agree
  // on success, on each field and, when they fail, on the error text. Nothing here says which
  // texts are valid.
  auto compare = [&](const std::string& text) {
    write_file(store + "/manifests/" + gen + ".json", text, 0600);
    auto quick = read_snapshot_manifest(store, gen);
    std::string error;
    auto parsed = parse_json_strict(text, &error);
    // A syntax error becomes a failure with the parser's own text, so malformed JSON is compared
    // as strictly as a wrong field.
    auto general = parsed ? read_snapshot(*parsed) : TextResult<Snapshot>::failure(error);
    ASSERT_EQ(quick.ok(), general.ok()) << text;
    if (!quick.ok()) {
      EXPECT_EQ(quick.error(), general.error()) << text;
      return;
    }
    const Snapshot& a = quick.value();
    const Snapshot& b = general.value();
    EXPECT_EQ(a.generation, b.generation);
    EXPECT_EQ(a.files, b.files);
    EXPECT_EQ(a.epoch, b.epoch);
    EXPECT_EQ(a.revision, b.revision);
    EXPECT_EQ(a.ignored, b.ignored);
  };
  // An empty snapshot and one with awkward values: escaped and multi-byte characters in a path,
  // and UINT64_MAX, which a signed integer can't hold and a double can't represent exactly.
  const Snapshot written[] = {
      {gen, {}, "e", 0, {}},
      {gen,
       {Entry{"caf\xC3\xA9/\"quoted\"\\back\tslash\x7f", digest, UINT64_MAX, true}, Entry{"b", digest, 0, false}},
       "3f1c0a9e",
       UINT64_MAX,
       {"l\xC3\xA9", "m"}},
  };
  for (const Snapshot& snapshot : written) compare(write_snapshot_manifest(snapshot));
  const std::string entry = "{\"path\":\"a\",\"digest\":\"" + digest + "\",\"size\":1,\"executable\":false}";
  const std::string head = "{\"generation\":\"" + gen + "\",\"files\":[" + entry + "],\"epoch\":\"e\",\"revision\":";
  // Each text departs from the written form in one place, among them UINT64_MAX + 1, a leading
  // zero, a fraction, a sign, trailing characters, an escaped letter and a broken UTF-8 sequence.
  // The last cuts off the colon after "revision", leaving a key without a value.
  for (const std::string& text : {head + "1,\"ignored\":[]}", head + "18446744073709551616,\"ignored\":[]}",
                                  head + "01,\"ignored\":[]}", head + "1,\"ignored\":[]} ", head + "1,\"ignored\":[]}x",
                                  head + "1.5,\"ignored\":[]}", head + "-1,\"ignored\":[]}", head + "1}",
                                  head + "1,\"ignored\":[\"\\u00e9\"]}", head + "1,\"ignored\":[\"\xC3\"]}",
                                  head + "1,\"ignored\":[],\"extra\":1}", head.substr(0, head.size() - 1) + "}"}) {
    compare(text);
  }
}

TEST_F(SnapshotStore, ADigestCacheThatDoesNotReadAsOursIsReadByTheGeneralParser) {
  write_file(at("a.txt"), "a");
  write_file(at("b.txt"), "b");
  CaptureTestHooks hooks;
  set_capture_test_hooks(&hooks);
  ASSERT_TRUE(capture(1).ok());
  EXPECT_EQ(hooks.content_reads.load(), 2u);
  const std::string cache = store + "/capture-cache.json";
  std::string text;
  ASSERT_EQ(read_file(cache, text), 0);
  // The same cache spaced out still saves both reads.
  write_file(cache, parse_json_strict(text)->dump(2), 0600);
  ASSERT_TRUE(capture(2).ok());
  EXPECT_EQ(hooks.content_reads.load(), 2u);
  // A repeated key makes it no cache at all.
  ASSERT_EQ(read_file(cache, text), 0);
  // Drops the closing brace and appends the members once more, so {"k":1} would become
  // {"k":1,"k":1}. Every key is then repeated, which the strict parser refuses.
  const std::string doubled = text.substr(0, text.size() - 1) + "," + text.substr(1);
  ASSERT_FALSE(parse_json_strict(doubled));
  write_file(cache, doubled, 0600);
  ASSERT_TRUE(capture(3).ok());
  // Two reads from the first capture and two more now that the cache is discarded. An unusable
  // cache costs reads but doesn't fail the capture.
  EXPECT_EQ(hooks.content_reads.load(), 4u);
}

// One walker over many paths in listing order answers as a fresh check of
// each, also below the depth to which it holds folders open.
TEST_F(SnapshotStore, AWalkerOverSortedPathsAnswersAsSeparateChecks) {
  std::string deep;
  // Seventy nested folders, with f and g at the bottom and h at level 66, to go deeper than the
  // walker keeps folders open.
  for (int i = 0; i < 70; ++i) deep += "d/";
  write_file(at(deep + "f"), "f");
  write_file(at(deep + "g"), "g");
  write_file(at(deep.substr(0, 2 * 66) + "h"), "h");
  // The link points to its own folder, so up/f would lead back to the existing f. It must be
  // reported as a link instead.
  fs::create_directory_symlink(".", at(deep + "up"));
  write_file(at("a/x"), "x");
  write_file(at("b"), "b");
  ::mkfifo(at("a/fifo").c_str(), 0600);
  const std::vector<std::string> paths = {"a/fifo", "a/missing/y", "a/x", "b", "b/below", deep.substr(0, 2 * 66) + "h",
                                          deep + "f", deep + "g", deep + "up/f", deep + "zz/f"};
  // This walker lives through the whole list and carries its open folders from one path to the
  // next; each check_source_parent call starts from the root again.
  SourceWalker walker(root);
  std::vector<std::string> ignored;
  for (const std::string& rel : paths) {
    SCOPED_TRACE(rel.size() > 40 ? "..." + rel.substr(rel.size() - 20) : rel);
    auto alone = check_source_parent(root, rel);
    auto walked = walker.check(rel, &ignored);
    ASSERT_EQ(walked.ok(), alone.ok());
    if (!alone.ok()) {
      EXPECT_EQ(walked.error(), alone.error());
      // The loop goes on with the same walker after an error: b/below fails, and the deep paths
      // that follow must still be answered correctly.
      continue;
    }
    ASSERT_EQ(walked.value().has_value(), alone.value().has_value());
    if (alone.value()) {
      // Equal inode numbers show that both found the same file, not merely that both found one.
      EXPECT_EQ(walked.value()->st_ino, alone.value()->st_ino);
    }
  }
  // Steps back to a path already passed, after the last check ended at a missing folder. What the
  // walker holds must not depend on the paths only moving forward.
  EXPECT_TRUE(walker.check(deep + "g").value().has_value());
  EXPECT_EQ(walker.check("b/below").error(), "Source parent is not a directory: b/below");
  // The two checks just above pass no list and add nothing. For up/f the link is named, not the
  // path below it, and missing paths such as a/missing/y are not reported at all.
  EXPECT_THAT(ignored, ElementsAre("a/fifo", deep + "up"));
}

}  // namespace
}  // namespace qm::cloud_bridge
