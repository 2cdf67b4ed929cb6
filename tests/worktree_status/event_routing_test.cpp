/*
 * Feeds file system paths to the event routing and checks which worktrees, and whether the
 * repository metadata, become dirty. The service state is filled in by hand and no threads run, so
 * the marks can be read directly after each call. Paths inside the git directory are told apart by
 * what they affect, other paths go to the worktree that holds them, and a rescan marks the
 * repository broadly.
 */
#include <gtest/gtest.h>

#include "worktree_status/service_state.h"

namespace qm::worktree_status {
namespace {

// A repository as a metadata read leaves it, without any threads.
struct RoutingFixture {
  // The service must be declared before repo, which is a reference into its map of repositories.
  std::shared_ptr<WorktreeStatusService> service = new_worktree_status_service();
  RegisteredRepository& repo = service->repositories["/r/main"];
  RoutingFixture() {
    repo.path = "/r/main";
    repo.git_dir = "/r/main/.git";
    repo.main_worktree_key = "/r/main";
    // The nested root comes before the main one that contains it. With the order reversed, a
    // first-match search would give files in nested to the main worktree.
    repo.worktree_roots = {{"/r/main/nested", "/r/main/nested"}, {"/r/feat", "/r/feat"}, {"/r/main", "/r/main"}};
    repo.worktree_keys_by_admin_name = {{"feat", "/r/feat"}};
    // Indexing creates each entry with its default state, so nothing starts out dirty.
    for (const char* wt : {"/r/main", "/r/feat", "/r/main/nested"}) repo.worktrees[wt];
  }
  bool dirty(const std::string& wt) const { return repo.worktrees.at(wt).dirty.since.has_value(); }
  bool metadata_dirty() const { return repo.metadata_dirty.since.has_value(); }
};

TEST(EventRouting, PathsInsideTheGitDirectory) {
  // HEAD touches both the worktree and the metadata, while an index touches only its worktree. A
  // lock file under refs still counts as a ref change, and an admin name that is not in the map
  // falls back to a metadata read.
  struct Case {
    const char* path;
    const char* dirty_worktree;  // or nullptr
    bool metadata;
  } cases[] = {
      {"/r/main/.git/objects/ab", nullptr, false},
      {"/r/main/.git/logs/HEAD", nullptr, false},
      {"/r/main/.git/COMMIT_EDITMSG", nullptr, false},
      {"/r/main/.git/HEAD", "/r/main", true},
      {"/r/main/.git/index", "/r/main", false},
      {"/r/main/.git/MERGE_HEAD", "/r/main", false},
      {"/r/main/.git/refs/heads/main.lock", nullptr, true},
      {"/r/main/.git/packed-refs", nullptr, true},
      {"/r/main/.git/config", nullptr, true},
      {"/r/main/.git/worktrees/feat/index", "/r/feat", false},
      {"/r/main/.git/worktrees/feat/HEAD", "/r/feat", true},
      {"/r/main/.git/worktrees/feat/logs", nullptr, false},
      {"/r/main/.git/worktrees/feat", nullptr, true},
      {"/r/main/.git/worktrees/unknown/index", nullptr, true},
  };
  for (const auto& c : cases) {
    // Marks stay set once made, so each case needs a fresh fixture.
    RoutingFixture f;
    note_worktree_fs_paths(*f.service, {c.path}, false);
    for (const char* wt : {"/r/main", "/r/feat", "/r/main/nested"})
      EXPECT_EQ(f.dirty(wt), c.dirty_worktree && std::string(c.dirty_worktree) == wt) << c.path << " " << wt;
    EXPECT_EQ(f.metadata_dirty(), c.metadata) << c.path;
  }
}

TEST(EventRouting, WorktreeRootsInnerFirstAndRescan) {
  RoutingFixture f;
  note_worktree_fs_paths(*f.service, {"/r/main/nested/file.txt"}, false);
  EXPECT_TRUE(f.dirty("/r/main/nested"));
  EXPECT_FALSE(f.dirty("/r/main"));
  // The .git entry of a linked worktree is not one of its content files, so it does not make the
  // worktree dirty.
  note_worktree_fs_paths(*f.service, {"/r/feat/.git"}, false);
  EXPECT_FALSE(f.dirty("/r/feat"));

  RoutingFixture g;
  g.repo.worktrees["/r/feat"].removed = true;
  // With the last argument true no path is needed: worktrees still present and the metadata are
  // all marked.
  note_worktree_fs_paths(*g.service, {}, true);
  EXPECT_TRUE(g.dirty("/r/main"));
  EXPECT_FALSE(g.dirty("/r/feat"));  // removed worktrees stay untouched
  EXPECT_TRUE(g.metadata_dirty());

  // Idle repositories ignore events.
  RoutingFixture h;
  // Idle wins over both a matching path and the rescan flag.
  h.repo.idle = true;
  note_worktree_fs_paths(*h.service, {"/r/main/.git/HEAD"}, true);
  EXPECT_FALSE(h.dirty("/r/main"));
  EXPECT_FALSE(h.metadata_dirty());
}

}  // namespace
}  // namespace qm::worktree_status
