/*
 * Checks path comparison and the translation of events into change records on plain values, then
 * runs a live watcher on temporary folders. The live tests register watches for named clients,
 * change files and wait until the sink holds a record of the expected type and path. Delivery is
 * asynchronous, so a test that something is not reported first makes a later change and waits for
 * that one.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "watcher/file_watcher.h"
#include "watcher/watch_paths.h"
#include "watcher_fixture.h"

namespace qm::watcher::testing {
namespace {

TEST(WatchPaths, ComparedByComponents) {
  EXPECT_EQ(normalize_watch_path("/a//b/./c/"), "/a/b/c");
  EXPECT_EQ(normalize_watch_path("./x"), "x");
  EXPECT_EQ(normalize_watch_path("/"), "/");
  EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b/"));
  EXPECT_TRUE(path_starts_with("/a/b", "/a/b"));
  EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
  EXPECT_TRUE(path_starts_with("/x", "/"));
  // The comparison works on the text alone: ".." is kept as a component, not resolved.
  EXPECT_FALSE(path_starts_with("/a/../b", "/b"));
  EXPECT_EQ(normalized_parent("/a/b/"), "/a");
  EXPECT_EQ(normalized_parent("/a"), "/");

  // The trailing slash is deliberate: the path stored in an entry is normalized just like the path
  // of an event.
  WatchEntry rec{"/w/", "c", true};
  WatchEntry flat{"/w", "c", false};
  // Both entries match the folder itself and its direct entries; only the recursive one reaches
  // /w/d/f. /wx shares letters with /w but no component.
  struct Case {
    std::string path;
    bool recursive_matches;
    bool flat_matches;
  } cases[] = {{"/w", true, true}, {"/w/f", true, true}, {"/w//f/", true, true}, {"/w/d/f", true, false},
               {"/wx", false, false}, {"/", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(watch_entry_matches(rec, c.path), c.recursive_matches) << c.path;
    EXPECT_EQ(watch_entry_matches(flat, c.path), c.flat_matches) << c.path;
  }

  // With /w watched flat, a second flat watch needs nothing new, while a recursive one must widen
  // it.
  WatchSet set{{"1", {"/w", "c", false}}};
  EXPECT_FALSE(path_needs_new_watch(set, "/w/", false));
  EXPECT_TRUE(path_needs_new_watch(set, "/w", true));
  EXPECT_TRUE(path_needs_new_watch(set, "/v", false));
  EXPECT_FALSE(is_path_unwatched(set, "/./w"));
  EXPECT_TRUE(is_path_unwatched(set, "/v"));
}

TEST(FsChangeRecords, TypesFromEventKinds) {
  auto records = [](EventKind k, ModifyKind m, RenameMode r, std::vector<std::string> paths) {
    WatchEvent e;
    e.kind = k;
    e.modify = m;
    e.rename = r;
    e.paths = std::move(paths);
    return fs_change_records(e);
  };
  using EK = EventKind;
  using MK = ModifyKind;
  using RM = RenameMode;
  struct Case {
    EK kind;
    MK modify;
    std::string type;
  } cases[] = {{EK::kAccess, MK::kAny, "accessed"}, {EK::kCreate, MK::kAny, "created"},
               {EK::kModify, MK::kData, "modified"}, {EK::kModify, MK::kMetadata, "modified"},
               {EK::kModify, MK::kName, "renamed"},  {EK::kRemove, MK::kAny, "deleted"},
               {EK::kAny, MK::kAny, "other"},        {EK::kOther, MK::kAny, "other"}};
  for (const auto& c : cases) {
    // Without a rename mode that pairs them, two paths give two records of the same type, and
    // neither has an old path, even for a name change.
    auto out = records(c.kind, c.modify, RM::kAny, {"/nonexistent/a", "/nonexistent/b"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, c.type);
    EXPECT_FALSE(out[1].old_path.has_value());
  }
  // kBoth joins the first two paths, old then new, into one record; a third path adds nothing.
  auto both = records(EK::kModify, MK::kName, RM::kBoth, {"/old", "/new", "/ignored"});
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(to_json(both[0]), Json::parse(R"({"type":"renamed","path":"/new","oldPath":"/old","isDir":false})"));
  EXPECT_TRUE(to_json(records(EK::kCreate, MK::kAny, RM::kAny, {"/x"})[0])["oldPath"].is_null());
}

TEST_F(WatcherTest, ReportsChangesInsideRecursiveTree) {
  const std::string sub = mkdir_in(dir.file("sub"));
  watch("a", dir.path(), true);

  const std::string file = sub + "/new.txt";
  touch(file);
  // Each change is awaited before the next is made, so the file is still there under the expected
  // name when its event is handled.
  wait_for("a", "created", file);
  touch(file, "more");
  wait_for("a", "modified", file);
  const std::string renamed = sub + "/renamed.txt";
  ASSERT_EQ(::rename(file.c_str(), renamed.c_str()), 0);
  auto records = wait_for("a", "renamed", renamed);
  const Json* r = find_record(records, "renamed", renamed);
  EXPECT_EQ((*r)["oldPath"], file);
  EXPECT_EQ((*r)["isDir"], false);
  ASSERT_EQ(::unlink(renamed.c_str()), 0);
  records = wait_for("a", "deleted", renamed);
  EXPECT_EQ((*find_record(records, "deleted", renamed))["isDir"], false);

  const std::string created_dir = mkdir_in(dir.file("made"));
  records = wait_for("a", "created", created_dir);
  EXPECT_EQ((*find_record(records, "created", created_dir))["isDir"], true);
  ASSERT_EQ(::symlink(sub.c_str(), dir.file("link-to-dir").c_str()), 0);
  records = wait_for("a", "created", dir.file("link-to-dir"));
  // The link itself is judged, not its target, so a link to a folder is no folder.
  EXPECT_EQ((*find_record(records, "created", dir.file("link-to-dir")))["isDir"], false);
  ASSERT_EQ(::rmdir(created_dir.c_str()), 0);
  records = wait_for("a", "deleted", created_dir);
  // A removed folder is reported with isDir false, unlike its creation above: clients can't tell
  // from a deletion what kind of entry it was.
  EXPECT_EQ((*find_record(records, "deleted", created_dir))["isDir"], false);
}

TEST_F(WatcherTest, FoldersCreatedLaterAreWatchedWithTheirContents) {
  watch("a", dir.path(), true);
  // Filled at once, before the watcher can have seen the new folder: what
  // was already inside is reported when the folder is taken up.
  const std::string late = mkdir_in(dir.file("late"));
  const std::string deeper = mkdir_in(late + "/deeper");
  touch(deeper + "/early.txt");
  wait_for("a", "created", deeper + "/early.txt");

  // The record above could come from the scan of the new folder alone. This second write shows
  // that the nested folder is being watched as well.
  touch(deeper + "/early.txt", "again");
  wait_for("a", "modified", deeper + "/early.txt");
}

TEST_F(WatcherTest, MovedFoldersReportUnderTheirNewPath) {
  const std::string from = mkdir_in(dir.file("from"));
  mkdir_in(from + "/inner");
  const std::string to_parent = mkdir_in(dir.file("to"));
  test::TempDir outside("qmwout");
  watch("a", dir.path(), true);

  const std::string moved = to_parent + "/moved";
  // Both ends lie inside the tree, so the two halves of the move can be joined into one record
  // with oldPath.
  ASSERT_EQ(::rename(from.c_str(), moved.c_str()), 0);
  auto records = wait_for("a", "renamed", moved);
  EXPECT_EQ((*find_record(records, "renamed", moved))["oldPath"], from);
  EXPECT_EQ((*find_record(records, "renamed", moved))["isDir"], true);
  // The inner folder was taken up under its old path. Its events must now carry the new one,
  // although only its parent was renamed.
  touch(moved + "/inner/f");
  wait_for("a", "created", moved + "/inner/f");

  // Out of the tree: reported once with one path, then no longer followed.
  const std::string gone = outside.path() + "/gone";
  ASSERT_EQ(::rename(moved.c_str(), gone.c_str()), 0);
  records = wait_for("a", "renamed", moved);
  touch(gone + "/inner/after");
  // Made after the change in the departed folder: once this record is in, a record for "after"
  // would be expected to be there too.
  touch(dir.file("marker"));
  records = wait_for("a", "created", dir.file("marker"));
  // Searches for the bare name, because a leftover watch could report the file under its former
  // path as well as its present one.
  for (const auto& r : records) EXPECT_EQ(r["path"].get<std::string>().find("after"), std::string::npos) << r;
}

TEST_F(WatcherTest, NonRecursiveWatchSeesOnlyDirectEntries) {
  const std::string sub = mkdir_in(dir.file("sub"));
  test::TempDir outside("qmwout");
  watch("a", dir.path(), false);

  // Touched before "direct", so that waiting for "direct" leaves time for a wrong record to show
  // up.
  touch(sub + "/deep");
  touch(dir.file("direct"));
  auto records = wait_for("a", "created", dir.file("direct"));
  EXPECT_FALSE(has_record(records, "created", sub + "/deep"));

  // Renames across the watch's edge carry one path.
  ASSERT_EQ(::rename(dir.file("direct").c_str(), (outside.path() + "/out").c_str()), 0);
  touch(outside.path() + "/in");
  ASSERT_EQ(::rename((outside.path() + "/in").c_str(), dir.file("in").c_str()), 0);
  records = wait_for("a", "renamed", dir.file("in"));
  // at() throws when the key is absent, so this also checks that oldPath is sent as null rather
  // than left out.
  EXPECT_TRUE(find_record(records, "renamed", dir.file("in"))->at("oldPath").is_null());
  // Stops the test if the record is missing, since the next line dereferences the pointer.
  ASSERT_TRUE(find_record(records, "renamed", dir.file("direct")));
  EXPECT_TRUE(find_record(records, "renamed", dir.file("direct"))->at("oldPath").is_null());
}

TEST_F(WatcherTest, BurstIsBatched) {
  watch("a", dir.path(), true);
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) touch(dir.file("f" + std::to_string(i)));
  ASSERT_TRUE(test::eventually([&] {
    auto records = sink.records("a");
    for (int i = 0; i < kFiles; ++i) {
      if (!has_record(records, "created", dir.file("f" + std::to_string(i)))) return false;
    }
    return true;
  }));
  // Batches are counted before records, so anything arriving in between can only raise the record
  // count and can't fail the comparison.
  auto batches = sink.batches();
  size_t records = sink.records("a").size();
  // With just the 200 "created" records, at most 49 batches would pass.
  EXPECT_LT(batches.size(), records / 4) << "a burst should come in a few notifications";
}

TEST_F(WatcherTest, EachClientGetsAMatchingRecordOnce) {
  const std::string sub = mkdir_in(dir.file("sub"));
  watch("a", dir.path(), true);
  // Client "a" now has two watches that cover the same file, one through the parent and one on the
  // folder itself, yet must get a single record.
  watch("a", sub, false);
  watch("b", sub, true);

  touch(sub + "/shared");
  // The write follows the creation, so once "modified" has arrived for both clients the "created"
  // records can be counted.
  wait_for("a", "modified", sub + "/shared");
  wait_for("b", "modified", sub + "/shared");
  auto count = [&](const std::string& client) {
    size_t n = 0;
    for (const auto& r : sink.records(client)) n += r["path"] == sub + "/shared" && r["type"] == "created";
    return n;
  };
  EXPECT_EQ(count("a"), 1u);
  EXPECT_EQ(count("b"), 1u);
}

TEST_F(WatcherTest, UnwatchStopsDeliveryOnlyWhenTheLastWatchGoes) {
  const std::string one = mkdir_in(dir.file("one"));
  const std::string two = mkdir_in(dir.file("two"));
  const std::string first = watch("a", one, false);
  // Same client and same folder, but a separate id: removing the flat watch must leave this one
  // delivering.
  const std::string second = watch("a", one, true);

  watcher->unwatch_path(first);
  // Requests are served in order: once this later watch works, the unwatch
  // above has been applied.
  watch("marker", two, false);
  touch(one + "/still");
  wait_for("a", "created", one + "/still");

  watcher->unwatch_path(second);
  // An unknown id is ignored, and requests after it are still served.
  watcher->unwatch_path("unknown");
  watch("marker", two, true);
  touch(one + "/after");
  touch(two + "/marker");
  wait_for("marker", "created", two + "/marker");
  EXPECT_TRUE(sink.records("a").empty());
  // The two left are the marker's, flat and recursive on the same folder.
  EXPECT_TRUE(watcher->watches_snapshot().size() == 2u);
}

TEST_F(WatcherTest, WatchParametersAndErrors) {
  auto r = watcher->watch_path(WatchSpec{}, "a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Path does not exist: ");

  const char* old_home = std::getenv("HOME");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", dir.path().c_str(), 1);
  mkdir_in(dir.file("in-home"));
  r = watcher->watch_path(WatchSpec{"~/in-home"}, "a");
  // Restored before the assertions: a failing ASSERT leaves the function at once and would pass
  // the altered HOME on to later tests. A variable that was unset is unset again, not made empty.
  if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  ASSERT_TRUE(r.ok());
  // The result holds the expanded path, not the "~" form that was asked for.
  EXPECT_EQ(r.value().path, dir.file("in-home"));
}

TEST_F(WatcherTest, WatchingAFileReportsItsChanges) {
  const std::string file = dir.file("single");
  touch(file);
  ASSERT_TRUE(watcher->watch_path(WatchSpec{file}, "a").ok());
  ASSERT_TRUE(test::eventually([&] {
    // Written again on each try, since a change made before the watch is in place goes unnoticed.
    touch(file, "changed");
    return has_record(sink.records("a"), "modified", file);
  }));
  // Comes after a "modified" record, so the watch on the file is known to work when the file
  // disappears.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  wait_for("a", "deleted", file);
}

}  // namespace
}  // namespace qm::watcher::testing
