/*
 * Calls the worktree status methods against real repositories and checks the answers, the errors
 * and the state the service keeps. One group of tests covers the documents and the metadata reader
 * behind them, another how paths and branch names from a request are resolved, and the rest
 * subscriptions, hints and the recorded comparison base. Statistics are switched off where only
 * the topology matters, so those calls need not wait for line counts. Tests that look inside the
 * service hold its state lock for that part only.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "repo_fixture.h"
#include "worktree_status/metadata.h"
#include "worktree_status/service_state.h"

namespace qm::test {
namespace {

namespace ws = worktree_status;

// The service reports real paths, while the temporary directory may be reached through a symlink,
// so expected paths are resolved first. The path must exist, since canonical throws otherwise.
std::string canonical(const std::string& p) { return std::filesystem::canonical(p).string(); }

// The pointer refers into doc and is valid only as long as doc is. nullptr means that the path is
// not listed.
const Json* find_worktree(const Json& doc, const std::string& path) {
  for (const auto& wt : doc["worktrees"])
    if (wt["path"] == path) return &wt;
  return nullptr;
}

// main, plus linked worktrees: added, locked with a reason, prunable,
// detached, and one whose .git file names its gitdir relatively.
struct TopologyFixture : RepoFixture {
  std::string feat = root + "/feat", locked = root + "/locked", gone = root + "/gone", detached = root + "/det",
              relative = root + "/rel";
  TopologyFixture() {
    git("worktree add -q -b feat " + feat);
    git("worktree add -q -b lk " + locked + " && git worktree lock --reason 'on usb stick' " + locked);
    // Deleting the directory behind git's back leaves its admin entry, which is what makes the
    // worktree prunable.
    git("worktree add -q -b gone " + gone + " && rm -rf " + gone);
    git("worktree add -q --detach " + detached);
    git("worktree add -q -b rel " + relative);
    // Read from the worktree's own directory, ../main leads to the main worktree and so to the
    // same admin directory as before. A reader that used the current directory would miss it.
    write_text(relative + "/.git", "gitdir: ../main/.git/worktrees/rel\n");
  }
};

TEST(WorktreeStatusMethods, SnapshotDocumentsTheTopology) {
  TopologyFixture repo;
  MethodCaller caller;
  RpcResult r = caller.call("git/worktreeStatusSnapshot", {{"repo", repo.main}, {"includeDiffStats", false}});
  // The text after the macro is evaluated only on failure, so error() is not touched when the call
  // succeeded.
  ASSERT_TRUE(r.ok()) << r.error().data.value_or("");
  const Json& doc = r.value();
  EXPECT_TRUE(doc["remoteURL"].is_null());
  EXPECT_EQ(doc["mainBranch"], "main");
  EXPECT_EQ(doc["includesDiffStats"], false);
  EXPECT_EQ(doc["comparesMainWorktreeToBase"], false);
  EXPECT_EQ(doc["topologyStale"], false);
  // The main worktree and the five linked ones, including the one whose directory is gone.
  ASSERT_EQ(doc["worktrees"].size(), 6u);

  const std::string head = repo.head(repo.main);
  // The main worktree is listed first.
  const Json& main = doc["worktrees"][0];
  EXPECT_EQ(main["path"], canonical(repo.main));
  EXPECT_EQ(main["isMain"], true);
  EXPECT_EQ(main["branch"], "main");
  EXPECT_EQ(main["commit"], head);
  EXPECT_TRUE(main["creationDate"].is_number());
  EXPECT_FALSE(main.contains("diffStats"));

  const Json* locked = find_worktree(doc, canonical(repo.locked));
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)["isLocked"], true);
  EXPECT_EQ((*locked)["lockReason"], "on usb stick");
  EXPECT_EQ((*locked)["branch"], "lk");
  EXPECT_EQ((*locked)["isMain"], false);

  // The directory no longer exists and cannot be resolved itself, so its parent is resolved and
  // the name is added.
  const Json* gone = find_worktree(doc, repo.root.substr(0, 0) + canonical(repo.root) + "/gone");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["isPrunable"], true);

  const Json* detached = find_worktree(doc, canonical(repo.detached));
  ASSERT_TRUE(detached);
  // Detached means no branch, but the commit is still known.
  EXPECT_TRUE((*detached)["branch"].is_null());
  EXPECT_EQ((*detached)["commit"], head);
  EXPECT_TRUE((*detached)["lockReason"].is_null());
}

TEST(WorktreeStatusMethods, MetadataReaderFindsGitDirsRemoteAndBases) {
  TopologyFixture repo;
  repo.git("remote add origin https://example.invalid/r.git");
  std::string head = repo.head(repo.main);
  repo.git("config branch.feat.quillmoret-base-commit " + head + " && git config branch.feat.quillmoret-base-name main");
  // The reader needs both the commit and the name, so this half record must not produce a base.
  repo.git("config branch.lk.quillmoret-base-commit " + head);  // a name is missing
  // The branch name contains dots, so the key has to be cut at its fixed start and end and not at
  // each dot.
  repo.git("config branch.release.1.2.quillmoret-base-commit " + head +
           " && git config branch.release.1.2.quillmoret-base-name main");
  // A tree id is a valid object id of an existing object, so a check for mere existence would
  // accept it.
  std::string tree = repo.git("rev-parse HEAD^{tree}");
  repo.git("config branch.rel.quillmoret-base-commit " + tree + " && git config branch.rel.quillmoret-base-name main");

  ws::RepositoryCacheMap caches;
  // The reader is called directly, with its cache passed in, so that the cache can be looked at
  // afterwards.
  ws::MetadataReadResult r = ws::read_repository_metadata({"k", repo.main, {}, false}, caches);
  ASSERT_TRUE(r.metadata) << r.error;
  const auto& md = *r.metadata;
  std::string common = canonical(repo.main + "/.git");
  EXPECT_EQ(md.git_common_dir, common);
  EXPECT_EQ(md.remote_url, "https://example.invalid/r.git");
  EXPECT_EQ(md.main_branch, "main");
  EXPECT_EQ(md.main_worktree_branch, "main");
  EXPECT_EQ(md.refs.at("refs/heads/feat"), head);
  ASSERT_EQ(md.worktrees.size(), 6u);
  // The main worktree's git directory is the common one, while linked worktrees have their own
  // below it.
  EXPECT_EQ(md.worktrees[0].git_dir, common);
  for (const auto& wt : md.worktrees)
    if (wt.path == canonical(repo.relative)) EXPECT_EQ(wt.git_dir, common + "/worktrees/rel");
  // Four branches have settings but only feat and release.1.2 have a usable pair: lk lacks a name
  // and rel points to a tree.
  EXPECT_EQ(md.comparison_bases.size(), 2u);
  EXPECT_EQ(md.comparison_bases.at("feat").name, "main");
  EXPECT_EQ(md.comparison_bases.at("release.1.2").commit, head);
  EXPECT_FALSE(md.comparison_bases.count("rel"));  // a tree is no commit
  // The negative answer is remembered as well, under the key given in the request.
  EXPECT_FALSE(caches["k"].commit_exists.at(tree));
}

TEST(WorktreeStatusMethods, ErrorsForEmptyAndNonRepositoryPaths) {
  MethodCaller caller;
  // The repository may be given as "repo" or as "path", and blanks alone count as missing in both.
  for (const Json& params : {Json{{"repo", ""}}, Json{{"repo", "   "}}, Json{{"path", "\t"}}}) {
    RpcResult r = caller.call("git/worktreeStatusSnapshot", params);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, -32003);
    EXPECT_EQ(r.error().message, "Git error");
    EXPECT_EQ(r.error().data, "Missing repository path");
  }
  TempDir plain("qmwtplain");
  // Both calls run inside one capture, so that the number of log lines can be compared with the
  // number of failures.
  testing::internal::CaptureStderr();
  RpcResult first = caller.call("git/worktreeStatusSnapshot", {{"repo", plain.path()}, {"includeDiffStats", false}});
  // The same request again must fail in the same way for the caller, but without a second line in
  // the log.
  RpcResult second = caller.call("git/worktreeStatusSnapshot", {{"repo", plain.path()}, {"includeDiffStats", false}});
  std::string log = testing::internal::GetCapturedStderr();
  for (const RpcResult* r : {&first, &second}) {
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().code, -32003);
    EXPECT_NE(r->error().data.value_or("").find("not a git repository"), std::string::npos);
  }
  size_t count = 0;
  // Starting one character after the last hit finds every occurrence, and npos ends the loop.
  for (size_t pos = log.find("worktree status: reading"); pos != std::string::npos;
       pos = log.find("worktree status: reading", pos + 1))
    ++count;
  EXPECT_EQ(count, 1u) << log;
  EXPECT_NE(log.find("failed (1 attempt(s)): "), std::string::npos);
}

TEST(WorktreeStatusMethods, SymlinkAndHomeNameOneRepository) {
  RepoFixture repo;
  std::string link = repo.root + "/link";
  ASSERT_EQ(::symlink(repo.main.c_str(), link.c_str()), 0);
  const char* old_home = std::getenv("HOME");
  // Copied before HOME is replaced, because setenv may make the pointer from getenv invalid.
  std::string saved = old_home ? old_home : "";
  ::setenv("HOME", repo.root.c_str(), 1);
  MethodCaller caller;
  // The home form, a symlink and a trailing slash all mean the same directory.
  for (const std::string& name : {std::string("~/main"), link, repo.main + "/"}) {
    RpcResult r = caller.call("git/worktreeStatusSnapshot", {{"path", name}, {"includeDiffStats", false}});
    ASSERT_TRUE(r.ok()) << name;
    EXPECT_EQ(r.value()["worktrees"].size(), 1u);
  }
  // Puts HOME back before the remaining checks, as it belongs to the whole process.
  if (old_home) ::setenv("HOME", saved.c_str(), 1);
  auto& service = *caller.state->worktree_status_service;
  std::lock_guard lock(service.state_lock);
  // One entry shows that the three spellings shared a registration, and its key is the resolved
  // path.
  ASSERT_EQ(service.repositories.size(), 1u);
  EXPECT_EQ(service.repositories.begin()->first, canonical(repo.main));
}

TEST(WorktreeStatusMethods, NewWorktreeAppearsInTheNextSnapshot) {
  RepoFixture repo;
  MethodCaller caller;
  Json params = {{"repo", repo.main}, {"includeDiffStats", false}};
  RpcResult before = caller.call("git/worktreeStatusSnapshot", params);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before.value()["worktrees"].size(), 1u);
  // Added with git directly and without a hint, so the next snapshot has to find the change on its
  // own.
  repo.git("worktree add -q -b later " + repo.root + "/later");
  RpcResult after = caller.call("git/worktreeStatusSnapshot", params);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after.value()["worktrees"].size(), 2u);
  EXPECT_EQ(after.value()["worktrees"][1]["branch"], "later");
  // The answer was built from a current reading and not from an older one marked as stale.
  EXPECT_EQ(after.value()["topologyStale"], false);
}

TEST(WorktreeStatusMethods, MainBranchFollowsRequestNamesSafely) {
  RepoFixture repo;
  // The odd branch is made with update-ref because git branch refuses names that begin with a
  // dash.
  repo.git("branch develop && git update-ref refs/heads/-evil HEAD");
  MethodCaller caller;
  // Uses EXPECT because the lambda returns a value, and the ASSERT macros work only in functions
  // returning void.
  auto main_branch = [&](Json extra) {
    Json params = {{"repo", repo.main}, {"includeDiffStats", false}};
    params.update(extra);
    RpcResult r = caller.call("git/worktreeStatusSnapshot", params);
    EXPECT_TRUE(r.ok());
    return r.value()["mainBranch"];
  };
  EXPECT_EQ(main_branch({{"storedMainBranch", "develop"}}), "develop");
  // No such branch exists, so the choice moves on to main.
  EXPECT_EQ(main_branch({{"defaultMainBranch", "nope"}}), "main");
  // A name that git would read as an option is never handed to it bare; it
  // still matches as a full ref name.
  EXPECT_EQ(main_branch({{"storedMainBranch", "-evil"}}), "-evil");
  // No ref matches this option-like text, so it is passed over like any unknown name.
  EXPECT_EQ(main_branch({{"storedMainBranch", "--output=/tmp/x"}}), "main");
}

TEST(WorktreeStatusMethods, SubscribeHintAndUnsubscribe) {
  TopologyFixture repo;
  MethodCaller caller;
  // The answer to a subscription is a full snapshot with a "subscribed" member added, so a client
  // needs no separate first read.
  RpcResult sub = caller.call("git/worktreeStatusSubscribe", {{"repo", repo.main}, {"currentWorktree", repo.feat}});
  ASSERT_TRUE(sub.ok()) << sub.error().data.value_or("");
  EXPECT_EQ(sub.value()["subscribed"], true);
  EXPECT_EQ(sub.value()["worktrees"].size(), 6u);
  auto& service = *caller.state->worktree_status_service;
  std::string key = canonical(repo.main);
  {
    // The block releases the lock before the next call, so no method runs while the test still
    // holds it.
    std::lock_guard lock(service.state_lock);
    const auto& r = service.repositories.at(key);
    ASSERT_EQ(r.subscriptions.count("client-a"), 1u);
    EXPECT_EQ(r.subscriptions.at("client-a").repository_text, repo.main);
    // The stored fingerprint matches the answer without "subscribed" and
    // "comparesMainWorktreeToBase". Those two must therefore stay out of it, or an unchanged state
    // would look different from what the client already has.
    EXPECT_EQ(r.subscriptions.at("client-a").last_fingerprint,
              ws::fingerprint_json_value([&] { Json d = sub.value(); d.erase("subscribed"); d.erase("comparesMainWorktreeToBase"); return d; }()));
    EXPECT_EQ(r.current_worktree, repo.feat);
  }

  // Through a symlink, the current worktree is recorded under its own path.
  std::string link = repo.root + "/feat-link";
  ASSERT_EQ(::symlink(repo.feat.c_str(), link.c_str()), 0);
  // The number and the unknown path in the dirty list are skipped without an error, and the locked
  // worktree after them is still marked.
  RpcResult hint = caller.call("git/worktreeStatusHint",
                               {{"repo", repo.main}, {"currentWorktree", link},
                                {"dirtyWorktrees", {1, "/nowhere", repo.locked}}, {"targetBranchesByBranch", {{"feat", "main"}}}});
  ASSERT_TRUE(hint.ok());
  EXPECT_EQ(hint.value(), (Json{{"ok", true}}));
  {
    std::lock_guard lock(service.state_lock);
    const auto& r = service.repositories.at(key);
    EXPECT_EQ(r.current_worktree, canonical(repo.feat));
    // The hint replaced the stored targets with the map it carried.
    EXPECT_EQ(r.options.target_branches, (std::map<std::string, std::string>{{"feat", "main"}}));
    // A worktree named in a hint's dirty list is queued with priority 2.
    EXPECT_EQ(r.worktrees.at(canonical(repo.locked)).dirty.priority, 2);
  }
  // null empties the stored targets.
  ASSERT_TRUE(caller.call("git/worktreeStatusHint", {{"repo", repo.main}, {"targetBranchesByBranch", nullptr}}).ok());
  {
    std::lock_guard lock(service.state_lock);
    EXPECT_TRUE(service.repositories.at(key).options.target_branches.empty());
  }

  EXPECT_EQ(caller.call("git/worktreeStatusUnsubscribe", {{"repo", repo.main}}).value(), (Json{{"ok", true}}));
  {
    std::lock_guard lock(service.state_lock);
    // Only the subscription goes away; the repository stays registered.
    EXPECT_TRUE(service.repositories.at(key).subscriptions.empty());
    EXPECT_EQ(service.repositories.size(), 1u);
  }
  // Unknown repositories answer ok; an empty one is a git error.
  EXPECT_EQ(caller.call("git/worktreeStatusUnsubscribe", {{"repo", "/not/registered"}}).value(), (Json{{"ok", true}}));
  // A blank path is refused even here, although an unknown repository is not.
  RpcResult empty = caller.call("git/worktreeStatusUnsubscribe", {{"repo", " "}});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().data, "Missing repository path");
}

TEST(WorktreeStatusMethods, ComparisonBase) {
  RepoFixture repo;
  std::string head = repo.head(repo.main);
  // Both settings are needed for an answer: the commit and the name to show for it.
  repo.git("branch feat && git config branch.feat.quillmoret-base-commit " + head +
           " && git config branch.feat.quillmoret-base-name origin/main");
  // The id has the right form but names no commit in this repository, so the record is unusable.
  repo.git("branch stale && git config branch.stale.quillmoret-base-commit " + std::string(40, 'a') +
           " && git config branch.stale.quillmoret-base-name main");
  MethodCaller caller;
  auto ask = [&](const std::string& branch) { return caller.call("git/worktreeComparisonBase", {{"repo", repo.main}, {"branch", branch}}); };
  EXPECT_EQ(ask("feat").value(), (Json{{"commitSHA", head}, {"displayName", "origin/main"}}));
  // A branch without a usable record gets both members as null and not an error.
  Json nulls = {{"commitSHA", nullptr}, {"displayName", nullptr}};
  EXPECT_EQ(ask("main").value(), nulls);
  EXPECT_EQ(ask("stale").value(), nulls);
  // Each name breaks a different rule: a double dot, no text, a leading blank and a leading dash.
  // They give the invalid parameters code -32602, unlike the git error code -32003 used for a
  // missing repository path.
  for (const char* bad : {"a..b", "", " feat", "-feat"}) {
    RpcResult r = ask(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, -32602);
    EXPECT_EQ(r.error().message, "Valid branch name required");
  }
}

}  // namespace
}  // namespace qm::test
