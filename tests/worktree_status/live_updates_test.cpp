/*
 * Runs the status service with its real background threads and checks when a subscriber hears
 * about a change and when it does not. The fixture installs a recording sink, the tests subscribe
 * through the method caller, and edits or hints then lead to measurements whose results reach the
 * sink. Since this happens on other threads, tests poll with a long limit and read shared state
 * only under its lock. Typically a full snapshot is taken first, so that later notifications come
 * from the test's own change.
 */
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "repo_fixture.h"
#include "worktree_status/service.h"
#include "worktree_status/service_state.h"

namespace qm::test {
namespace {

namespace ws = worktree_status;
using std::chrono::seconds;
// Background measurements are spaced 3 s apart, and 10 s (doubling while
// nothing changes) when the machine is loaded; tests wait through that.
constexpr auto kPatience = std::chrono::seconds(90);

// Collects what the change sink is handed. The service outlives the test
// (its threads run for the process), so the sink shares the record.
struct SinkRecord {
  std::mutex lock;
  std::vector<std::pair<std::string, Json>> calls;
  // When false, the sink still records the call but reports that it reached nobody.
  bool deliver = true;
};

struct SinkRecorder {
  // The two references below point into this record, so it must be declared before them.
  std::shared_ptr<SinkRecord> record = std::make_shared<SinkRecord>();
  std::mutex& lock = record->lock;
  std::vector<std::pair<std::string, Json>>& calls = record->calls;

  // The lambda keeps its own share of the record and does not refer to the recorder, which may be
  // gone when a thread calls it. The result is the number of receivers reached: 1 or 0.
  NotificationSink sink() {
    return [r = record](const std::string& client, const Json& params) -> size_t {
      std::lock_guard g(r->lock);
      r->calls.emplace_back(client, params);
      return r->deliver ? 1 : 0;
    };
  }
  void set_deliver(bool on) {
    std::lock_guard g(lock);
    record->deliver = on;
  }
  size_t count() {
    std::lock_guard g(lock);
    return calls.size();
  }
  // Gives a copy, so the caller can look at it after the lock is released. It is null before the
  // first call.
  Json last() {
    std::lock_guard g(lock);
    return calls.empty() ? Json() : calls.back().second;
  }
};

// The pointer refers into doc, so doc must be a named value that outlives its use. Before any
// notification the payload is null and not an object, which gives nullptr here.
const Json* worktree_in(const Json& doc, const std::string& path) {
  if (!doc.is_object()) return nullptr;
  for (const auto& wt : doc["worktrees"])
    if (wt["path"] == path) return &wt;
  return nullptr;
}

// Adds one linked worktree on branch feat to the base repository and connects the recorder. The
// caller is declared before service, which refers into the state that the caller holds.
struct LiveFixture : RepoFixture {
  std::string feat = root + "/feat";
  MethodCaller caller;
  SinkRecorder recorder;
  ws::WorktreeStatusService& service = *caller.state->worktree_status_service;
  LiveFixture() {
    git("worktree add -q -b feat " + feat);
    // The sink is set before any test subscribes, so no notification can go unrecorded.
    ws::set_worktree_change_sink(service, recorder.sink());
  }
  // Rises with each counted measurement even when the numbers stay the same, which lets a test
  // tell "measured again" from "something changed". A path that is not registered gives 0.
  uint64_t measured_count(const std::string& path) {
    std::lock_guard g(service.state_lock);
    for (auto& [key, repo] : service.repositories)
      if (auto it = repo.worktrees.find(path); it != repo.worktrees.end()) return it->second.measured_count;
    return 0;
  }
  Json snapshot(int wait_ms = 20000) {
    RpcResult r = caller.call("git/worktreeStatusSnapshot", {{"repo", main}, {"maxWaitMs", wait_ms}});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : Json();
  }
};

TEST(LiveUpdates, CommitInLinkedWorktreeReachesSubscriber) {
  LiveFixture f;
  f.snapshot();  // everything measured once
  RpcResult sub = f.caller.call("git/worktreeStatusSubscribe", {{"repo", f.main + "/"}});
  ASSERT_TRUE(sub.ok());

  write_text(f.feat + "/n.txt", "n\n");
  run_shell("cd " + f.feat + " && git add n.txt && git commit -q -m n");
  std::string head = f.head(f.feat);
  ASSERT_TRUE(eventually(
      [&] {
        // Other changes may be sent before the new commit shows, so the newest payload is checked
        // on each try.
        Json last = f.recorder.last();
        const Json* wt = worktree_in(last, f.feat);
        return wt && (*wt)["commit"] == head;
      },
      kPatience));
  Json payload = f.recorder.last();
  EXPECT_EQ(payload["repo"], f.main + "/");  // the text the client used
  EXPECT_TRUE(payload.contains("topologyStale"));
  EXPECT_EQ(payload["includesDiffStats"], true);
  std::lock_guard g(f.recorder.lock);
  EXPECT_EQ(f.recorder.calls.back().first, "client-a");
}

TEST(LiveUpdates, NothingIsSentWhenNothingChanged) {
  LiveFixture f;
  f.snapshot();
  ASSERT_TRUE(f.caller.call("git/worktreeStatusSubscribe", {{"repo", f.main}}).ok());
  // The app reports both worktrees changed, but their counts are the same.
  uint64_t before_main = f.measured_count(f.main), before_feat = f.measured_count(f.feat);

  ASSERT_TRUE(f.caller.call("git/worktreeStatusHint", {{"repo", f.main}, {"dirtyWorktrees", {f.main, f.feat}}}).ok());
  // Waiting for both counters to rise proves that the measurements really ran, so the zero below
  // means nothing was worth sending and not that nothing had happened yet.
  ASSERT_TRUE(eventually(
      [&] { return f.measured_count(f.main) > before_main && f.measured_count(f.feat) > before_feat; }, kPatience));
  EXPECT_EQ(f.recorder.count(), 0u);

  // A real change is sent, once.
  write_text(f.feat + "/u.txt", "u\nu\n");
  // Naming feat as the current worktree is used here in place of a dirty list.
  ASSERT_TRUE(f.caller.call("git/worktreeStatusHint", {{"repo", f.main}, {"currentWorktree", f.feat}}).ok());
  ASSERT_TRUE(eventually([&] { return f.recorder.count() == 1; }, kPatience));
  Json last = f.recorder.last();
  // The untracked file has two lines and nothing was removed.
  EXPECT_EQ((*worktree_in(last, f.feat))["diffStats"], (Json{{"additions", 2}, {"deletions", 0}}));
}

TEST(LiveUpdates, UndeliveredAndUnsubscribedClientsGetNothingMore) {
  LiveFixture f;
  f.snapshot();
  ASSERT_TRUE(f.caller.call("git/worktreeStatusSubscribe", {{"repo", f.main}}).ok());
  // Switched off only after subscribing, so the first change is what meets the failed delivery.
  f.recorder.set_deliver(false);
  write_text(f.feat + "/a2.txt", "a\n");
  ASSERT_TRUE(f.caller.call("git/worktreeStatusHint", {{"repo", f.main}, {"dirtyWorktrees", {f.feat}}}).ok());
  ASSERT_TRUE(eventually([&] { return f.recorder.count() == 1; }, kPatience));
  // The sink reached nobody: the subscription is gone.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(f.service.state_lock);
    return f.service.repositories.begin()->second.subscriptions.empty();
  }));

  // The client check drops subscribers that are no longer connected at the next housekeeping.
  ws::set_worktree_client_check(f.service, [](const std::string&) { return false; });
  // The failed delivery removed the earlier subscription, so a new one is needed for the client
  // check to drop.
  ASSERT_TRUE(f.caller.call("git/worktreeStatusSubscribe", {{"repo", f.main}}).ok());
  {
    std::lock_guard g(f.service.state_lock);
    // Without a last time, housekeeping is due at once and the test need not wait for its
    // interval.
    f.service.last_housekeeping.reset();
  }
  // Wakes the service's waiting threads so that they see the cleared time.
  f.service.work_signal.notify_all();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard g(f.service.state_lock);
    return f.service.repositories.begin()->second.subscriptions.empty();
  }));
}

TEST(LiveUpdates, ConflictedMergeKeepsCountsUntilResolved) {
  LiveFixture f;
  // The other branch changes the second line of a.txt here, and main changes the same line next,
  // so that merging them must conflict.
  f.git("checkout -q -b other && printf 'one\\nOTHER\\n' > a.txt && git commit -q -am other && git checkout -q main");
  f.git("commit -q --allow-empty -m base && printf 'one\\nMAIN\\n' > a.txt && git commit -q -am mine");
  Json before = f.snapshot();
  Json counts = (*worktree_in(before, f.main))["diffStats"];
  ASSERT_EQ(counts, (Json{{"additions", 0}, {"deletions", 0}}));

  // The merge is expected to fail, so its status is ignored and the check for MERGE_HEAD shows
  // that the conflict really happened.
  run_shell("cd " + f.main + " && (git merge -q other >/dev/null 2>&1 || true) && test -f .git/MERGE_HEAD");
  Json during = f.snapshot(5000);
  EXPECT_EQ((*worktree_in(during, f.main))["diffStats"], counts);  // conflict markers are not counted
  {
    std::lock_guard g(f.service.state_lock);
    // A streak above zero shows that a measurement was tried and put off, so the unchanged counts
    // are not merely old ones that nobody looked at.
    EXPECT_GT(f.service.repositories.begin()->second.worktrees.at(f.main).busy_streak, 0u);
  }

  write_text(f.main + "/a.txt", "one\nBOTH\n");
  // The commit ends the merge, which removes MERGE_HEAD, and the worktree can be counted again.
  f.git("add a.txt && git commit -q --no-edit");
  write_text(f.main + "/a.txt", "one\nBOTH\nextra\n");
  EXPECT_TRUE(eventually(
      [&] {
        Json doc = f.snapshot();
        // HEAD now holds two lines and the file three, so one addition is left.
        return (*worktree_in(doc, f.main))["diffStats"] == Json{{"additions", 1}, {"deletions", 0}};
      },
      kPatience));
}

TEST(LiveUpdates, SnapshotWaitIsCappedAndStillAnswers) {
  LiveFixture f;
  // Busy forever: measurements never count, yet the wait ends and the
  // answer carries what is known.
  write_text(f.main + "/.git/MERGE_HEAD", f.head(f.main) + "\n");
  RpcResult r = f.caller.call("git/worktreeStatusSnapshot", {{"repo", f.main}, {"maxWaitMs", 60000}});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE((*worktree_in(r.value(), f.main))["diffStats"].is_null());
  // One busy worktree does not hold back another: feat is measured and reports zeros, not null.
  EXPECT_EQ((*worktree_in(r.value(), f.feat))["diffStats"], (Json{{"additions", 0}, {"deletions", 0}}));
}

}  // namespace
}  // namespace qm::test
