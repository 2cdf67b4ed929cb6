// Sessions without a running browser: the creation journal's rules, the
// owner key, the executable override, launch failures worded for the user
// (with a stand-in that prints what a sandbox-less browser prints), and the
// host's listing, profile and forget rows on a seeded registry.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "browser_host/lookup.h"
#include "browser_host/page_attach.h"
#include "browser_host/session_open.h"
#include "browser_remote/paths.h"
#include "browser_runtime/runtime.h"
#include "support/browser_host_support.h"
#include "support/scoped_env.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using browser::BrowserJournal;
using browser::claim_browser_operation;

const std::string kFixtures = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";
const std::string kUnknown = browser::kBrowserOperationUnknownText;

// A reply without an error gives "(no error) " and the dumped reply, so an unexpected success is
// readable in the failed comparison; no reply at all gives the prefix alone. An error has to carry
// its message as a string, or get throws.
std::string error_of(const std::optional<Json>& reply) {
  if (!reply || !reply->contains("error")) return "(no error) " + (reply ? dump_json(*reply) : "");
  return (*reply)["error"]["message"].get<std::string>();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line runs, which matters for files a host reads at start-up. Existing content is replaced, and
// the parent folder must exist already.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// A creation that was begun and has no outcome yet. Its request is an empty object, which is
// enough for filling a journal, while the time lets a test set which entry is oldest.
Json pending(uint64_t at) { return Json{{"state", "pending"}, {"recorded_at", at}, {"request", Json::object()}}; }

TEST(BrowserJournal, AnswersRepeatsAndEvictsOnlyResolvedEntries) {
  // Members the request leaves out come back as null, so the fingerprint has the same six members
  // whatever was given, and two requests can be compared as whole values.
  const Json fingerprint = browser::build_browser_restore_request(Json{{"url", "https://a.test/"}}, false);
  EXPECT_EQ(fingerprint, (Json{{"restore", false}, {"url", "https://a.test/"}, {"engine", nullptr},
                               {"profile", nullptr}, {"browser_id", nullptr}, {"session_id", nullptr}}));
  BrowserJournal journal;
  // A free key yields neither result nor error, which tells the caller to go ahead. The claim
  // itself has by then written the pending entry with time 10, so a repeat arriving before the
  // creation ends finds it.
  auto first = claim_browser_operation(journal, "k", fingerprint, 10);
  EXPECT_FALSE(first.result || first.error);
  EXPECT_EQ(journal.at("k"), (Json{{"state", "pending"}, {"recorded_at", 10}, {"request", fingerprint}}));
  // The same request while the first is still pending: nobody can say yet how it ended, so the
  // repeat gets the unknown-outcome text and starts no second creation.
  EXPECT_EQ(claim_browser_operation(journal, "k", fingerprint, 11).error, kUnknown);
  // Differs from the first request in its URL alone, which is enough to make reuse of key k a
  // conflict.
  const Json other = browser::build_browser_restore_request(Json{{"url", "https://b.test/"}}, false);
  EXPECT_EQ(claim_browser_operation(journal, "k", other, 11).error,
            "operation_id_conflict: this operation ID was used for a different creation request");
  // Written by hand the way a finished creation looks: the state member is gone and a result or an
  // error takes its place. A repeat then gets the stored outcome back.
  journal["k"] = Json{{"result", {{"browser_id", "b"}}}, {"recorded_at", 12}, {"request", fingerprint}};
  EXPECT_EQ(claim_browser_operation(journal, "k", fingerprint, 13).result, (Json{{"browser_id", "b"}}));
  journal["k"] = Json{{"error", "it failed"}, {"recorded_at", 12}, {"request", fingerprint}};
  EXPECT_EQ(claim_browser_operation(journal, "k", fingerprint, 13).error, "it failed");

  // Full: the oldest resolved entry makes room; with none resolved, refused.
  BrowserJournal full;
  // 253 pending entries and the three resolved ones below make 256, the journal's limit. The
  // pending ones have time 1, older than the resolved ones, so eviction by age alone would take
  // one of them and the test would fail.
  for (int i = 0; i < 253; ++i) full["p" + std::to_string(i)] = pending(1);
  // Times 5, 4 and 9 make "older" the one to go. Neither insertion order, where "old" comes first,
  // nor name order, where "newer" does, would pick it.
  full["old"] = Json{{"error", "x"}, {"recorded_at", 5}, {"request", {}}};
  full["older"] = Json{{"result", Json::object()}, {"recorded_at", 4}, {"request", {}}};
  full["newer"] = Json{{"result", Json::object()}, {"request", {}}, {"recorded_at", 9}};
  ASSERT_EQ(full.size(), 256u);
  EXPECT_FALSE(claim_browser_operation(full, "new", fingerprint, 20).error);
  // One entry out and one in: the size stays at the limit after a successful claim.
  EXPECT_EQ(full.size(), 256u);
  EXPECT_FALSE(full.count("older"));
  EXPECT_TRUE(full.count("old") && full.count("newer") && full.count("new"));

  BrowserJournal unresolved;
  // Each entry gets its own time, 0 to 255, so that p0 is the oldest once the entries are resolved
  // further down.
  for (int i = 0; i < 256; ++i) unresolved["p" + std::to_string(i)] = pending(i);
  EXPECT_EQ(claim_browser_operation(unresolved, "new", fingerprint, 20).error,
            "Browser operation journal has 256 unresolved creations; inspect or restart the browser host before "
            "creating more sessions");
  // The refused claim has added nothing, so a full journal does not grow past its limit.
  EXPECT_EQ(unresolved.size(), 256u);

  // At start-up pending entries fail (keeping their time and request).
  browser::fail_interrupted_browser_operations(unresolved);
  // Entry p7 keeps its time 7 and its request, loses its state and gains the unknown-outcome
  // error. It now counts as resolved.
  EXPECT_EQ(unresolved.at("p7"), (Json{{"error", kUnknown}, {"recorded_at", 7}, {"request", Json::object()}}));
  // The claim refused a moment ago succeeds, since the 256 entries are now resolved and may be
  // evicted; p0 with time 0 makes room.
  EXPECT_FALSE(claim_browser_operation(unresolved, "new", fingerprint, 20).error);
  EXPECT_FALSE(unresolved.count("p0"));
}

TEST(BrowserLookup, OwnerKeyAndWorktreeComeFromTheFirstStringMember) {
  // The key is the worktree path, a line feed and the owner, with an empty part where nothing is
  // given; the line feed stays even when both are empty. A member that is not a string is passed
  // over: worktree_path 1 with cwd "/x" gives "/x", and owner_id 5 with agent_session_id "a" gives
  // "\na".
  struct Case {
    Json params;
    std::string worktree;
    std::string key;
  } cases[] = {
      {Json::object(), "", "\n"},
      {{{"worktree_path", 1}, {"cwd", "/x"}}, "/x", "/x\n"},
      {{{"worktree_path", "/w"}, {"cwd", "/x"}, {"terminal_id", "t"}, {"chat_id", "c"}}, "/w", "/w\nt"},
      {{{"owner_id", 5}, {"agent_session_id", "a"}, {"execution_context_id", "e"}}, "", "\na"},
      {{{"execution_context_id", "e"}}, "", "\ne"},
  };
  // Both functions run on the same parameters, because the key's first part has to agree with the
  // worktree path that requests are matched by.
  for (const auto& c : cases) {
    EXPECT_EQ(browser::request_worktree_path(c.params), c.worktree) << dump_json(c.params);
    EXPECT_EQ(browser::browser_owner_key(c.params), c.key) << dump_json(c.params);
  }
}

TEST(BrowserRuntime, OverrideMustNameAnExecutableFile) {
  TempDir dir("qbrt");
  // Given mode 0644 below, this file exists and can be read but has no execute bit, which
  // separates the executable check from a mere existence check.
  write_text(dir.file("plain"), "x");
  ::chmod(dir.file("plain").c_str(), 0644);
  const std::string tool = kFixtures + "/sandbox_refusing_browser";
  // The rejected value follows this prefix exactly as it was set, so the user sees which path was
  // tried.
  const std::string bad = "QUILLMORET_BROWSER_EXECUTABLE is not an executable file: ";
  // Each case fills either the executable or the error and leaves the other empty. An empty
  // variable counts as not configured rather than as a bad path, and a directory is refused
  // although directories usually carry execute bits.
  struct Case {
    std::string value;
    std::string executable;
    std::string error;
  } cases[] = {
      {"", "", browser::kBrowserRuntimeNotConfiguredText},
      {dir.path(), "", bad + dir.path()},
      {dir.file("plain"), "", bad + dir.file("plain")},
      {dir.file("missing"), "", bad + dir.file("missing")},
      {tool, tool, ""},
  };
  for (const auto& c : cases) {
    // The variable changes with every pass while the process stays the same, so the runtime check
    // has to read it anew on each call; an answer kept from the first pass would fail the later
    // cases.
    ScopedEnv env("QUILLMORET_BROWSER_EXECUTABLE", c.value);
    auto ready = browser::ensure_browser_runtime_ready();
    EXPECT_EQ(ready.executable, c.executable) << c.value;
    EXPECT_EQ(ready.error, c.error) << c.value;
  }
  ::symlink(tool.c_str(), dir.file("link").c_str());
  // The check looks at a link's target, so an override may name a symbolic link to the browser.
  EXPECT_TRUE(browser::is_executable_file(dir.file("link")));
}

TEST(BrowserSessions, LaunchFailuresAreWordedForTheUser) {
  // The phrase is found inside other output and whatever its letter case, as the mixed-case line
  // between two others shows.
  EXPECT_EQ(browser::sandbox_failure_reason("x\n[FATAL] nO UsAbLe SaNdBoX! see docs\n"),
            "this host does not let Chrome create the user namespaces its sandbox needs");
  const std::string tool = "QUILLMORET_BROWSER_EXECUTABLE=" + kFixtures + "/sandbox_refusing_browser";
  // The first two cases use the same executable and differ in the policy alone, which decides
  // between refusing to go on and trying again without the sandbox.
  struct Case {
    std::vector<std::string> env;
    bool policy;
    std::string error;
  } cases[] = {
      {{tool}, false,
       "Chrome's sandbox cannot start on this host: this host does not let Chrome create the user namespaces its "
       "sandbox needs. Quillmoret runs Chrome without its sandbox only in a cloud sandbox it created; on this host, "
       "allow unprivileged user namespaces for Chrome (on Ubuntu 23.10 or later, an AppArmor profile for it or "
       "kernel.apparmor_restrict_unprivileged_userns=0)."},
      // Allowed: the retry without the sandbox fails in its own words.
      {{tool}, true,
       "Chrome exited while starting: fixture browser: started without its sandbox | fixture browser: no page to "
       "show, exiting"},
      {{tool, "FIXTURE_BROWSER_OUTPUT=plain"}, false, "Chrome exited while starting: fixture browser: cannot open the display"},
      {{"QUILLMORET_BROWSER_EXECUTABLE="}, false, browser::kBrowserRuntimeNotConfiguredText},
  };
  for (const auto& c : cases) {
    // Every case gets a host of its own, so an operation id remembered in one case cannot answer
    // for the next.
    TestBrowserHost host(c.env);
    // Written before the host starts, so the policy is in place whether it is read at start-up or
    // at launch.
    if (c.policy) write_text(host.browser_home() + "/policy.json", R"({"unsandboxed_fallback": true})");
    ASSERT_TRUE(host.start()) << host.log();
    // This request has no operation id, so it checks the wording of a plain failure before the
    // remembered one is tested.
    EXPECT_EQ(error_of(host.call("browser.session.start", {{"url", "about:blank"}})), c.error);
    // The failure is remembered under its operation id and not tried again.
    const Json params = {{"operation_id", "op-1"}, {"owner_id", "agent"}};
    EXPECT_EQ(error_of(host.call("browser.session.start", params)), c.error);
    // The whole file is compared after the repeat. That also catches an entry written again with
    // the same error but another time, which a look at the error alone would miss.
    const std::string log_before = slurp(host.browser_home() + "/operations.json");
    EXPECT_EQ(error_of(host.call("browser.session.start", params)), c.error);
    EXPECT_EQ(slurp(host.browser_home() + "/operations.json"), log_before);
    auto journal = parse_json_strict(log_before).value();
    // The journal key is the owner key, a line feed and the operation id. With no worktree the
    // owner key is "\nagent", which gives "\nagent\nop-1".
    EXPECT_EQ(journal["\nagent\nop-1"]["error"], c.error);
    // A failed launch must leave no session behind in the host's count.
    EXPECT_EQ(host.call("browser.hostStatus").value()["result"]["sessions"], 0);
  }
}

// Requests that are refused before any browser starts.
TEST(BrowserSessions, RefusesBadCreationsAndSeededJournalEntries) {
  TestBrowserHost host({"QUILLMORET_BROWSER_EXECUTABLE=" + kFixtures + "/sandbox_refusing_browser"});
  // A full journal of 256: 255 creations left pending by an earlier host and
  // one success, the oldest.
  Json seeded = Json::object();
  // Owner and operation id are not part of the fingerprint, so the later start request that names
  // old-3 and nothing else matches this one and is treated as a repeat.
  const Json same_request = browser::build_browser_restore_request(Json::object(), false);
  for (int i = 0; i < 255; ++i) {
    seeded["\nagent\nold-" + std::to_string(i)] =
        Json{{"state", "pending"}, {"recorded_at", 1000 + i}, {"request", same_request}};
  }
  // Time 5 is older than the 1000 and up of the others, so this entry is the one to leave when
  // room is needed, even after start-up has resolved the pending ones.
  seeded["\nagent\ndone"] = Json{{"result", {{"browser_id", "b"}}}, {"recorded_at", 5}, {"request", {}}};
  // The journal has to be on disk before the host starts, because interrupted creations are turned
  // into failures at start-up.
  write_text(host.browser_home() + "/operations.json", dump_json(seeded));
  ASSERT_TRUE(host.start()) << host.log();

  const std::string engine = "Remote browsers support the Chromium engine";
  const std::string reuse_profile = "Remote profiles are isolated per browser session; omit --profile or use session.";
  // The same mistake can be worded by method: starting with a named profile adds a hint about
  // restoring, opening with one does not. The old-3 case is answered from the seeded journal.
  struct Case {
    std::string method;
    Json params;
    std::string error;
  } cases[] = {
      {"browser.session.start", {{"engine", "firefox"}}, engine},
      {"browser.open", {{"engine", "webkit"}}, engine},
      {"browser.session.start", {{"profile", "work"}},
       reuse_profile + " Restore an existing session to reuse its profile."},
      {"browser.open", {{"profile", "work"}}, reuse_profile},
      {"browser.open", {{"browser_id", "0123abcd"}}, "Browser page 0123abcd is not running"},
      {"browser.session.restore", Json::object(), "browser_id or session_id is required"},
      {"browser.session.restore", {{"browser_id", "nope"}}, "Unknown browser session"},
      {"browser.session.forget", {{"session_id", "nope"}}, "Unknown browser session"},
      {"browser.session.start", {{"owner_id", "agent"}, {"operation_id", "old-3"}}, kUnknown},
      {"browser.viewport.set", Json::object(), "No browser page for this session. Run dev browser open <url>."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(host.call(c.method, c.params)), c.error) << c.method;

  // A new creation evicted the one resolved entry (its failure now takes the place).
  EXPECT_EQ(error_of(host.call("browser.session.start", {{"owner_id", "agent"}, {"operation_id", "new"}})),
            "Chrome's sandbox cannot start on this host: this host does not let Chrome create the user namespaces "
            "its sandbox needs. Quillmoret runs Chrome without its sandbox only in a cloud sandbox it created; on "
            "this host, allow unprivileged user namespaces for Chrome (on Ubuntu 23.10 or later, an AppArmor "
            "profile for it or kernel.apparmor_restrict_unprivileged_userns=0).");
  auto journal = parse_json_strict(slurp(host.browser_home() + "/operations.json")).value();
  // 256 seeded entries, less "done", plus "new".
  EXPECT_EQ(journal.size(), 256u);
  EXPECT_FALSE(journal.contains("\nagent\ndone"));
  EXPECT_TRUE(journal.contains("\nagent\nnew"));
  // Stored as pending, this entry now carries an error, which shows that the start-up pass reached
  // the file and not just the host's memory.
  EXPECT_EQ(journal["\nagent\nold-0"]["error"], kUnknown);
}

TEST(BrowserSessions, ListsProfilesAndForgetsStoredSessionsWithoutFollowingLinks) {
  TestBrowserHost host;
  // A session id doubles as the name of the session's folder, as the path built below shows. The
  // first gets a folder here and the second has none.
  const std::string a = "6a0b7e52-1f4c-4c56-9a39-5b1e2f3a4c5d";
  const std::string b = "7b1c8f63-2a5d-4d67-8b4a-6c2f3a4b5d6e";
  // In these raw strings \n stays a backslash and an n, which the JSON parser then turns into the
  // line feed of the owner key. The entry id-a claims to be running though no browser is, and the
  // session id of id-c would lead out of the sessions folder.
  write_text(host.browser_home() + "/sessions.json", R"({
  "id-a": {"browser_id": "id-a", "session_id": ")" + a + R"(", "worktree_path": "/w", "owner_id": "/w\nagent",
           "profile": "session", "url": "https://a.test/", "title": "A", "generation": 2, "state": "running"},
  "id-b": {"browser_id": "id-b", "session_id": ")" + b + R"(", "worktree_path": "/other", "owner_id": "/other\n",
           "profile": "default", "url": "about:blank", "title": "", "generation": 0, "state": "stopped"},
  "id-c": {"browser_id": "id-c", "session_id": "../escape", "worktree_path": "", "owner_id": "\n",
           "profile": "session", "url": "", "title": "", "generation": 0, "state": "stopped"}
})");
  // Both operations have the same owner and differ in the browser their result names, so removing
  // the right one depends on the result and not on the key's prefix.
  write_text(host.browser_home() + "/operations.json",
             R"({"/w\nagent\nop":{"result":{"browser_id":"id-a"},"recorded_at":1,"request":{}},)"
             R"("/w\nagent\nother":{"result":{"browser_id":"id-b"},"recorded_at":1,"request":{}}})");
  // The session folder holds a link to a file outside it.
  TempDir outside("qbro");
  write_text(outside.file("keep.txt"), "keep");
  const std::string folder = host.browser_home() + "/sessions/" + a;
  fs::create_directories(folder + "/profile");
  // One link leads to a directory and one to a file, at different depths. A removal that followed
  // the first would delete keep.txt inside it.
  fs::create_symlink(outside.path(), folder + "/profile/linked-dir");
  fs::create_symlink(outside.file("keep.txt"), folder + "/linked-file");
  ASSERT_TRUE(host.start()) << host.log();

  auto listing = host.call("browser.list", {{"worktree_path", "/w"}}).value()["result"];
  EXPECT_EQ(listing["tabs"], Json::array());
  EXPECT_EQ(listing["sessions"], Json::array());
  ASSERT_EQ(listing["archived_sessions"].size(), 1u);
  // The stored state "running" is reported as "interrupted", because a browser from before the
  // start is not running in this host; the other members come back as stored.
  EXPECT_EQ(listing["archived_sessions"][0],
            (Json{{"browser_id", "id-a"}, {"session_id", a}, {"worktree_path", "/w"}, {"owner_id", "/w\nagent"},
                  {"profile", "session"}, {"url", "https://a.test/"}, {"title", "A"}, {"generation", 2},
                  {"state", "interrupted"}}));
  // Without a worktree the three stored sessions are listed, id-c included: a bad session id does
  // not hide an entry.
  EXPECT_EQ(host.call("browser.session.list").value()["result"]["archived_sessions"].size(), 3u);
  // Here cwd stands in for the worktree path and selects id-b. The extra braces around the profile
  // make it an array of one object; with one pair less it would become a plain object.
  EXPECT_EQ(host.call("browser.profile.list", {{"cwd", "/other"}}).value()["result"],
            (Json{{"agent_profile_mode", "session"},
                  {"profiles", {{{"allows_agents", true}, {"ephemeral", false}, {"id", "default"}, {"name", "default"}}}}}));
  EXPECT_EQ(host.call("browser.profile.list").value()["result"]["profiles"].size(), 3u);
  EXPECT_EQ(host.call("browser.engine.get").value()["result"],
            (Json{{"default_engine", "chromium"}, {"engines", {"chromium"}}, {"chromium_available", true},
                  {"chromium_running", false}}));

  // The refusal has to leave id-a stored, since the same session is forgotten successfully further
  // down.
  EXPECT_EQ(error_of(host.call("browser.session.forget", {{"browser_id", "id-a"}, {"worktree_path", "/other"}})),
            "Browser session belongs to another worktree");
  // The id "../escape" would point outside the sessions folder, so it is refused before it can
  // serve as a path to delete.
  EXPECT_EQ(error_of(host.call("browser.session.forget", {{"browser_id", "id-c"}})),
            "Invalid stored browser session identifier");
  // Named by its session id and without a worktree, so no ownership is compared. The answer holds
  // both ids whichever one was given.
  auto forgotten = host.call("browser.session.forget", {{"session_id", a}});
  EXPECT_EQ(forgotten.value()["result"],
            (Json{{"ok", true}, {"browser_id", "id-a"}, {"session_id", a}, {"forgotten", true}}));
  // symlink_status looks at the path itself, so even a dangling link left in its place would fail
  // this check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(slurp(outside.file("keep.txt")), "keep");
  auto journal = parse_json_strict(slurp(host.browser_home() + "/operations.json")).value();
  // Forgetting id-a also drops the operation whose result named it; otherwise a repeat of that
  // operation would answer with a browser that no longer exists.
  EXPECT_EQ(journal.size(), 1u);
  EXPECT_TRUE(journal.contains("/w\nagent\nother"));
  auto registry = parse_json_strict(slurp(host.browser_home() + "/sessions.json")).value();
  EXPECT_FALSE(registry.contains("id-a"));
  // A session without a folder is forgotten as well.
  EXPECT_TRUE(host.call("browser.session.forget", {{"browser_id", "id-b"}}).value().contains("result"));
  // Of three sessions two are forgotten, which leaves id-c, whose removal was refused.
  EXPECT_EQ(host.call("browser.list").value()["result"]["archived_sessions"].size(), 1u);
}

}  // namespace
}  // namespace qm::test
