/*
 * Drives PlatformWatcher directly, without clients or change records, and checks how many inotify
 * watches it holds as paths are added and removed. Its callback stores event paths in an Events
 * object, which the tests poll until an expected path appears. Failures are checked through return
 * values, the error text and, for folders below a recursive watch, the log on stderr.
 */
#include "watcher/platform_watcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/test_client.h"
#include "watcher_fixture.h"

namespace qm::watcher::testing {
namespace {

// Keeps the paths and drops the kind of each event. The lock lets a test call saw() while messages
// are still being added.
class Events {
 public:
  void operator()(const WatcherMessage& m) {
    std::lock_guard<std::mutex> g(lock_);
    if (m.event) {
      for (const auto& p : m.event->paths) paths_.push_back(p);
    }
  }
  bool saw(const std::string& path) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& p : paths_) {
      if (p == path) return true;
    }
    return false;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> paths_;
};

// Removes a tree whose paths may be longer than the system allows, working
// relative to open folders.
void remove_tree_at(int parent, const char* name) {
  // O_NOFOLLOW keeps the walk inside the tree: a link to a folder is removed, never entered.
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    // The stream takes over fd, so closedir closes it too; until then fd serves as the base for
    // the removals.
    DIR* d = ::fdopendir(fd);
    // Names are gathered first, because deleting entries while readdir runs could upset the
    // listing.
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    for (const auto& n : names) {
      // Without flags unlinkat doesn't remove folders, so a failure here leads into the recursive
      // call.
      if (::unlinkat(fd, n.c_str(), 0) != 0) remove_tree_at(fd, n.c_str());
    }
    ::closedir(d);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

TEST(PlatformWatcher, SharedFoldersStayWatchedUntilTheLastPathGoes) {
  test::TempDir dir("qmpw");
  ASSERT_EQ(::mkdir(dir.file("a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("a/b").c_str(), 0755), 0);
  // Declared before the watcher and so destroyed after it: the callback holds a reference to this
  // object.
  Events events;
  std::string error;
  auto w = PlatformWatcher::create([&](const WatcherMessage& m) { events(m); }, &error);
  ASSERT_TRUE(w) << error;

  ASSERT_TRUE(w->watch(dir.path(), true));
  // The root, a and a/b.
  EXPECT_EQ(w->watch_descriptor_count(), 3u);
  ASSERT_TRUE(w->watch(dir.file("a/b/"), false));
  EXPECT_EQ(w->watch_descriptor_count(), 3u) << "one inotify watch per folder";
  ASSERT_TRUE(w->unwatch(dir.path()));
  // a and the root are released, but a/b stays because the second watch still needs it.
  EXPECT_EQ(w->watch_descriptor_count(), 1u);

  touch(dir.file("a/b/f"));
  EXPECT_TRUE(test::eventually([&] { return events.saw(dir.file("a/b/f")); }));
  ASSERT_TRUE(w->unwatch(dir.file("a/b")));
  EXPECT_EQ(w->watch_descriptor_count(), 0u);
  // The path is no longer registered, so a second removal fails instead of passing silently.
  EXPECT_FALSE(w->unwatch(dir.file("a/b"), &error));

  EXPECT_FALSE(w->watch(dir.file("missing"), false, &error));
  EXPECT_EQ(error, "No such file or directory (os error 2)");
}

TEST(PlatformWatcher, FoldersThatCannotBeWatchedAreReportedAndTheRestIsWatched) {
  test::TempDir dir("qmpw");
  // A chain of folders deeper than a path may be long: the deep end cannot
  // be watched by path, like folders beyond the inotify watch limit.
  ASSERT_EQ(::mkdir(dir.file("deep").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(dir.file("fine").c_str(), 0755), 0);
  int fd = ::open(dir.file("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Thirty names of 200 characters, each with a slash, make 6030 characters, past the 4096 bytes
  // Linux allows for a path.
  const std::string part(200, 'd');
  for (int i = 0; i < 30; ++i) {
    // Created relative to the open parent, since the full path would soon be refused. The child is
    // opened before its parent is closed, so one descriptor leads all the way down.
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  ::close(fd);

  Events events;
  auto w = PlatformWatcher::create([&](const WatcherMessage& m) { events(m); });
  ASSERT_TRUE(w);
  ::testing::internal::CaptureStderr();
  const bool ok = w->watch(dir.path(), true);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  // Several levels lie beyond the limit, but one is counted: folders below the first that fails
  // are not reported separately.
  EXPECT_NE(log.find("Failed to watch 1 folder(s) below " + dir.path()), std::string::npos) << log;
  EXPECT_NE(log.find("File name too long"), std::string::npos) << log;

  // The sibling of the failing branch must still deliver events.
  touch(dir.file("fine/f"));
  EXPECT_TRUE(test::eventually([&] { return events.saw(dir.file("fine/f")); }));

  int root = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Done by hand while dir still exists, as the deep end can't be reached by its full path.
  remove_tree_at(root, "deep");
  ::close(root);
}

}  // namespace
}  // namespace qm::watcher::testing
