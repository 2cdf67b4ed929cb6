// Browser sessions over the host socket with Debian's Chromium: creation and
// its journal, the page JSON and session folders, navigation reaching
// "sessions.json", reuse, crashes, restore, lookup by ids, close and forget.
// Each test is one process with one host; its cases are steps that share the
// host's browsers.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.h"
#include "support/browser_host_support.h"
#include "support/chromium_support.h"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPages = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser";

// Turns a reply into one comparable string. A missing reply or a successful one yields text
// starting with "(no error)" followed by what came back, so a mismatch in EXPECT_EQ prints the
// unexpected answer instead of throwing.
std::string error_of(const std::optional<Json>& reply) {
  if (!reply || !reply->contains("error")) return "(no error) " + (reply ? dump_json(*reply) : "no reply");
  return (*reply)["error"]["message"].get<std::string>();
}

// A reply without a result records a non-fatal failure and gives an empty object, so the test
// carries on. Callers that need a member to exist must therefore assert it before indexing into
// the value.
Json result_of(const std::optional<Json>& reply) {
  if (!reply || !reply->contains("result")) {
    ADD_FAILURE() << (reply ? dump_json(*reply) : "no reply");
    return Json::object();
  }
  return (*reply)["result"];
}

// The stream is a temporary that closes at the end of the statement, so the text has been flushed
// by the time a host or browser is started. Earlier contents are replaced.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// lstat looks at the path itself and not at the target of a symlink. The failure value 01000 lies
// outside the 0777 mask, so it can never equal a real mode such as 0700.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 01000;
}

// The process name in /proc stat stands in parentheses and may itself hold spaces or ')', so
// parsing starts after the last ')'. For "42 (a) b) S 7 1" the rest is "S 7 1": field 0 is the
// state and field 1 the parent, giving 7. Text without a ')' gives -1.
pid_t parent_of(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  auto fields = split_on(std::string_view(stat).substr(close + 2), ' ');
  return fields.size() > 1 ? static_cast<pid_t>(std::stol(std::string(fields[1]))) : -1;
}

// A killed process stays in /proc as a zombie until its parent reaps it, so waiting for the entry
// to vanish could depend on another process. State 'Z', or a stat text with no state letter,
// counts as ended.
bool gone_or_zombie(pid_t pid) {
  const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The Chromium processes the host started (its direct children).
std::vector<pid_t> browsers_of(pid_t host) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; they must be skipped because
    // std::stol throws on a name with no digits.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // The parent check leaves out processes that Chromium itself forks, and the flag leaves out
    // other children of the host. Arguments in cmdline are separated by NUL bytes, which find() on
    // a std::string passes over. A zombie has an empty cmdline, so a dead browser that is not yet
    // reaped is not counted.
    if (parent_of(pid) == host && slurp(entry.path().string() + "/cmdline").find("--remote-debugging-pipe") !=
                                      std::string::npos) {
      out.push_back(pid);
    }
  }
  return out;
}

// Tells browsers apart by their profile argument, which lies inside the session folder. The result
// is -1 when none matches; check it before passing it to kill().
pid_t browser_of_session(pid_t host, const std::string& session_folder) {
  for (pid_t pid : browsers_of(host)) {
    if (slurp("/proc/" + std::to_string(pid) + "/cmdline").find("--user-data-dir=" + session_folder + "/profile") !=
        std::string::npos) {
      return pid;
    }
  }
  return -1;
}

// Reads the registry from disk and not through the host, so it shows what would survive the host's
// death. An unparsable file or an unknown id gives null.
Json stored_record(const TestBrowserHost& host, const std::string& browser_id) {
  auto registry = parse_json_strict(slurp(host.browser_home() + "/sessions.json"));
  return registry && registry->contains(browser_id) ? (*registry)[browser_id] : Json();
}

// Gives null when the page is not among the running tabs, which the tests use to detect a crash.
// The params matter for "current", which depends on the owner named in the request.
Json tab_of(const TestBrowserHost& host, const std::string& browser_id, const Json& params = Json::object()) {
  const Json listing = result_of(host.call("browser.list", params));
  for (const Json& tab : listing["tabs"]) {
    if (tab["browser_id"] == browser_id) return tab;
  }
  return Json();
}

// Sorting makes the comparison independent of the order in which the host lists its pages.
std::vector<std::string> ids_of(const Json& rows) {
  std::vector<std::string> out;
  for (const Json& row : rows) out.push_back(row["browser_id"].get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> host_env() { return {"QUILLMORET_BROWSER_EXECUTABLE=" + chromium_executable()}; }

// The first test writes this policy while its host is already running and expects the very next
// start to obey it. The other tests write it before start(), so the home directory must exist as
// soon as the TestBrowserHost is constructed.
void allow_unsandboxed(const TestBrowserHost& host) {
  write_text(host.browser_home() + "/policy.json", R"({"unsandboxed_fallback": true})");
}

// The steps build on one another: id belongs to agent-1 and id2 to agent-2, and later counts of
// browsers, tabs and sessions depend on which of the two has been crashed, restored, closed or
// forgotten by then.
TEST(BrowserSessions, StartJournalNavigateCrashCloseAndForget) {
  LoopbackHttpServer pages(kPages);
  TestBrowserHost host(host_env());
  ASSERT_TRUE(host.start()) << host.log();
  const std::string url = pages.url("/titled.html");
  // Sent twice unchanged, then with one member altered at a time, to show what makes a creation
  // request the same one.
  const Json first = {{"url", url}, {"worktree_path", "/w"}, {"owner_id", "agent-1"}, {"operation_id", "op-1"}};

  // As root with the policy off the sandbox refusal names root.
  if (::geteuid() == 0) {
    // This request carries no operation_id, so the refusal cannot be replayed as the answer to
    // op-1 below.
    const std::string refused = error_of(host.call("browser.session.start", {{"url", url}}));
    EXPECT_EQ(refused,
              "Chrome's sandbox cannot start on this host: Chrome does not sandbox a browser that root starts. "
              "Quillmoret runs Chrome without its sandbox only in a cloud sandbox it created; on this host, connect "
              "as a user other than root.");
  }
  allow_unsandboxed(host);

  const Json one = result_of(host.call("browser.session.start", first));
  const std::string id = one.value("browser_id", "");
  // value() above supplies "" when the start failed and result_of returned an empty object.
  // Stopping here keeps the indexed reads that follow from touching members that are not there.
  ASSERT_FALSE(id.empty()) << dump_json(one);
  const std::string folder = host.browser_home() + "/sessions/" + one["session_id"].get<std::string>();
  EXPECT_EQ(one["id"], id);
  EXPECT_EQ(one["page_id"], id);
  EXPECT_EQ(one["ok"], true);
  EXPECT_EQ(one["url"], url);
  EXPECT_EQ(one["worktree_path"], "/w");
  // The host joins worktree and owner with a newline, so "agent-1" in /w and "agent-1" in /w2 are
  // different owners.
  EXPECT_EQ(one["owner_id"], "/w\nagent-1");
  EXPECT_EQ(one["profile"], "session");
  EXPECT_EQ(one["state"], "running");
  EXPECT_TRUE(one["generation"].is_number_unsigned());
  EXPECT_EQ(one["runtime_generation"].get<std::string>().size(), 36u);
  EXPECT_EQ(one["engine"], "chromium");
  EXPECT_EQ(one["requested_engine"], "chromium");
  EXPECT_EQ(one["remote"], true);
  EXPECT_EQ(one["viewport"], (Json{{"height", 800}, {"width", 1280}}));
  EXPECT_EQ(one["downloads_path"], folder + "/downloads");
  EXPECT_TRUE(one["chrome_sandbox"].is_boolean());
  // An exact count: adding a member to the page JSON, or dropping one, fails here even if no line
  // above names it.
  EXPECT_EQ(one.size(), 19u);
  for (const std::string& dir : {folder, folder + "/profile", folder + "/downloads"}) EXPECT_EQ(mode_of(dir), 0700u) << dir;
  if (::geteuid() == 0) {
    EXPECT_EQ(one["chrome_sandbox"], false);
    // The refused attempt and the retry both logged into this session's log.
    EXPECT_NE(slurp(folder + "/browser.log").find("without --no-sandbox"), std::string::npos);
  }

  // The repeat answers the first result; no second Chromium.
  EXPECT_EQ(result_of(host.call("browser.session.start", first)), one);
  EXPECT_EQ(browsers_of(host.process().pid()).size(), 1u);
  Json other_url = first;
  other_url["url"] = pages.url("/events.html");
  EXPECT_EQ(error_of(host.call("browser.session.start", other_url)),
            "operation_id_conflict: this operation ID was used for a different creation request");
  // Another owner or worktree has an entry of its own (refused here for its engine).
  for (const Json& elsewhere : {Json{{"owner_id", "agent-2"}}, Json{{"worktree_path", "/w2"}}}) {
    Json params = first;
    params.update(elsewhere);
    // The unsupported engine makes each request end in an error without a browser, which keeps the
    // count of processes below at two.
    params["engine"] = "webkit";
    EXPECT_EQ(error_of(host.call("browser.session.start", params)), "Remote browsers support the Chromium engine");
  }
  auto journal = parse_json_strict(slurp(host.browser_home() + "/operations.json")).value();
  // Journal keys are worktree, owner and operation id joined by newlines. The URL is not part of
  // the key, which is why the changed URL above met the existing entry and was a conflict.
  EXPECT_EQ(journal["/w\nagent-1\nop-1"]["result"]["browser_id"], id);
  // Both of these starts were refused, yet each has its entry: the journal records failed requests
  // as well as successful ones.
  EXPECT_TRUE(journal.contains("/w\nagent-2\nop-1") && journal.contains("/w2\nagent-1\nop-1"));

  // With the sandbox known to be unavailable, the next session launches once.
  const Json two = result_of(host.call("browser.open", {{"url", url}, {"worktree_path", "/w"}, {"owner_id", "agent-2"}}));
  const std::string id2 = two.value("browser_id", "");
  ASSERT_FALSE(id2.empty());
  const std::string folder2 = host.browser_home() + "/sessions/" + two["session_id"].get<std::string>();
  if (::geteuid() == 0) {
    EXPECT_EQ(slurp(folder2 + "/browser.log").find("without --no-sandbox"), std::string::npos);
  }
  EXPECT_EQ(browsers_of(host.process().pid()).size(), 2u);

  // Navigation reaches sessions.json with the page's live URL and title (the
  // events page moves itself to #moved, which brings its title along).
  const std::string events = pages.url("/events.html");
  ASSERT_TRUE(host.call("browser.navigate", {{"browser_id", id}, {"url", events}}).value().contains("result"));
  // While the tab is missing, tab_of returns null, and indexing that temporary gives null again,
  // so the condition is merely false and polling goes on. The wait also lets the page's own move
  // to #moved finish, which could otherwise replace the #later address requested next.
  ASSERT_TRUE(eventually([&] { return tab_of(host, id)["title"] == "Events page"; }, 30s)) << dump_json(tab_of(host, id));
  const Json moved = result_of(host.call("browser.navigate", {{"browser_id", id}, {"url", events + "#later"}}));
  EXPECT_EQ(moved, (Json{{"ok", true}, {"url", events + "#later"}, {"browser_id", id}}));
  // Read without polling, so the host must have saved the new address before it answers. Only the
  // fragment changed, the document was not reloaded, and the title therefore stays.
  EXPECT_EQ(stored_record(host, id)["url"], events + "#later");
  EXPECT_EQ(stored_record(host, id)["title"], "Events page");
  EXPECT_EQ(error_of(host.call("browser.viewport.set", {{"browser_id", id}})),
            "not_supported: Remote browsers do not support browser.viewport.set yet");

  // browser.open of an owner with one page navigates that page.
  const Json reused = result_of(host.call("browser.open", {{"url", pages.url("/events.html")}, {"worktree_path", "/w"},
                                                           {"owner_id", "agent-2"}}));
  EXPECT_EQ(reused["reused"], true);
  EXPECT_EQ(reused["browser_id"], id2);
  // The answer carries the page's live address: the events page may already
  // have moved itself to #moved.
  const std::string reused_url = reused.value("url", "");
  EXPECT_TRUE(reused_url == events || reused_url == events + "#moved") << reused_url;

  // The owner does not filter the listing: agent-2 also sees agent-1's page, and the owner only
  // decides which tab is marked current. The worktree does filter, as the /elsewhere request
  // shows.
  const Json listing = result_of(host.call("browser.list", {{"worktree_path", "/w"}, {"owner_id", "agent-2"}}));
  EXPECT_EQ(ids_of(listing["tabs"]), ids_of(Json::array({one, two})));
  EXPECT_EQ(listing["sessions"], listing["tabs"]);
  for (const Json& tab : listing["tabs"]) EXPECT_EQ(tab["current"], tab["browser_id"] == id2);
  EXPECT_EQ(result_of(host.call("browser.list", {{"worktree_path", "/elsewhere"}}))["tabs"], Json::array());
  EXPECT_EQ(result_of(host.call("browser.profile.list", {{"worktree_path", "/w"}}))["profiles"].size(), 2u);

  // A crashed Chromium: its page stays (and is resolved) but is no longer a tab.
  const pid_t crashed = browser_of_session(host.process().pid(), folder2);
  // Needed before the kill: with a pid of -1, kill() would signal every process the user is
  // allowed to signal.
  ASSERT_GT(crashed, 0);
  ::kill(crashed, SIGKILL);
  ASSERT_TRUE(eventually([&] { return tab_of(host, id2).is_null(); }, 30s));
  const Json after = result_of(host.call("browser.list", {{"worktree_path", "/w"}}));
  ASSERT_EQ(after["archived_sessions"].size(), 1u);
  EXPECT_EQ(after["archived_sessions"][0]["browser_id"], id2);
  EXPECT_EQ(after["archived_sessions"][0]["state"], "interrupted");
  EXPECT_EQ(result_of(host.call("browser.engine.get"))["chromium_running"], true);
  // The count still includes the interrupted session, although only one Chromium is running.
  EXPECT_EQ(result_of(host.call("browser.hostStatus"))["sessions"], 2);
  // This navigation changes the other page's record; the check after it makes sure that the
  // crashed session is still stored as interrupted.
  ASSERT_TRUE(host.call("browser.navigate", {{"browser_id", id}, {"url", url}}).value().contains("result"));
  EXPECT_EQ(stored_record(host, id2)["state"], "interrupted");
  EXPECT_EQ(error_of(host.call("browser.navigate", {{"browser_id", id2}, {"url", url}})),
            "Browser process has stopped; its live page state was lost");

  // Restore of the crashed session: the next generation, in its own folder.
  const uint64_t stored_generation = stored_record(host, id2)["generation"].get<uint64_t>();
  const Json restored = result_of(host.call("browser.session.restore", {{"browser_id", id2}}));
  EXPECT_EQ(restored["restored"], true);
  EXPECT_EQ(restored["live_state_lost"], true);
  // Two different markers: generation is a stored counter that goes up by one, while
  // runtime_generation is a string that has to differ from the one before the crash.
  EXPECT_EQ(restored["generation"], stored_generation + 1);
  EXPECT_EQ(restored["session_id"], two["session_id"]);
  EXPECT_NE(restored["runtime_generation"], two["runtime_generation"]);
  EXPECT_EQ(restored["state"], "running");

  // Forget needs a closed session; close, then forget removes folder and journal entries.
  EXPECT_EQ(error_of(host.call("browser.session.forget", {{"browser_id", id}})),
            "Close the browser session before forgetting its profile");
  EXPECT_EQ(result_of(host.call("browser.close", {{"browser_id", id}})), (Json{{"ok", true}, {"browser_id", id}}));
  // A deliberate close is stored as "stopped", unlike the "interrupted" of a crash. The record
  // outlives the close and only goes away with forget.
  EXPECT_EQ(stored_record(host, id)["state"], "stopped");
  EXPECT_EQ(browsers_of(host.process().pid()).size(), 1u);
  const Json forgotten = result_of(host.call("browser.session.forget", {{"browser_id", id}}));
  EXPECT_EQ(forgotten["forgotten"], true);
  EXPECT_FALSE(fs::exists(folder));
  journal = parse_json_strict(slurp(host.browser_home() + "/operations.json")).value();
  EXPECT_FALSE(journal.contains("/w\nagent-1\nop-1"));
  // The archive is empty for two reasons: id2 was restored and is a tab again, and id was
  // forgotten.
  const Json gone = result_of(host.call("browser.list"));
  EXPECT_EQ(ids_of(gone["tabs"]), std::vector<std::string>{id2});
  EXPECT_EQ(gone["archived_sessions"], Json::array());
  EXPECT_TRUE(stored_record(host, id).is_null());
  EXPECT_EQ(result_of(host.call("browser.close", {{"browser_id", id2}}))["ok"], true);
}

TEST(BrowserSessions, RestoresSeededSessionsAndFindsPagesByTheirIds) {
  LoopbackHttpServer pages(kPages);
  TestBrowserHost host(host_env());
  allow_unsandboxed(host);
  // The two page ids share their first nine characters, "3f2a9c10-", and part at the tenth. The
  // prefix lookups below rely on that.
  const std::string a = "3f2a9c10-aaaa-4aaa-8aaa-aaaaaaaaaaaa";
  const std::string b = "3f2a9c10-bbbb-4bbb-8bbb-bbbbbbbbbbbb";
  const std::string sa = "5d3b4c21-0000-4000-8000-00000000000a";
  const std::string sb = "5d3b4c21-0000-4000-8000-00000000000b";
  auto record = [&](const std::string& id, const std::string& session) {
    // The records claim "running" although no browser exists for them, and their generation of 3
    // makes the first restore answer 4.
    return Json{{"browser_id", id}, {"session_id", session}, {"worktree_path", "/w"}, {"owner_id", "/w\nagent-1"},
                {"profile", "session"}, {"url", pages.url("/titled.html")}, {"title", "Fixture page"},
                {"generation", 3}, {"state", "running"}};
  };
  write_text(host.browser_home() + "/sessions.json", dump_json(Json{{a, record(a, sa)}, {b, record(b, sb)}}));
  ASSERT_TRUE(host.start()) << host.log();

  // A refused restore must leave the record alone; the next one expects generation 4, which is one
  // above the seeded 3.
  EXPECT_EQ(error_of(host.call("browser.session.restore", {{"browser_id", a}, {"worktree_path", "/other"}})),
            "Browser session belongs to another worktree");
  const Json ra = result_of(host.call("browser.session.restore", {{"browser_id", a}, {"worktree_path", "/w"}}));
  EXPECT_EQ(ra["restored"], true);
  EXPECT_EQ(ra["live_state_lost"], true);
  EXPECT_EQ(ra["generation"], 4);
  EXPECT_EQ(ra["session_id"], sa);
  EXPECT_EQ(ra["downloads_path"], host.browser_home() + "/sessions/" + sa + "/downloads");
  // Chromium creates "Default" inside its user data directory, so its presence shows that the
  // browser really ran on the seeded session's folder.
  EXPECT_TRUE(fs::is_directory(host.browser_home() + "/sessions/" + sa + "/profile/Default"));
  EXPECT_EQ(error_of(host.call("browser.session.restore", {{"browser_id", a}})), "Browser session is already running");
  EXPECT_EQ(result_of(host.call("browser.session.restore", {{"session_id", sb}}))["browser_id"], b);

  // Two pages and no current one: browser.open picks neither and starts nothing.
  const Json owner = {{"worktree_path", "/w"}, {"owner_id", "agent-1"}};
  Json open = owner;
  open["url"] = pages.url("/events.html");
  EXPECT_EQ(error_of(host.call("browser.open", open)), "More than one browser page is available. Pass --browser-id.");
  Json nothing = open;
  nothing["browser_id"] = "deadbeef";
  EXPECT_EQ(error_of(host.call("browser.open", nothing)), "Browser page deadbeef is not running");
  // Still the two seeded sessions: neither failed open fell back to starting a new page.
  EXPECT_EQ(result_of(host.call("browser.hostStatus"))["sessions"], 2);

  // Lookup by id, probed through focus_tab of another owner.
  struct Case {
    // Prefixes match without regard to case. "3F2A" fits both ids and is ambiguous; "3f2" would
    // fit both too but is too short to count as a prefix, so it is reported as not running. A
    // browser_id that is not a string is passed over in favor of session_id.
    Json params;
    std::string found;  // browser_id, or the failure
  } cases[] = {
      {{{"browser_id", a}}, a},
      {{{"page_id", b}}, b},
      {{{"browser_id", "3F2A9C10-B"}}, b},
      {{{"browser_id", "3f2a9c10-a"}}, a},
      {{{"browser_id", "3F2A"}}, "Ambiguous browser tab ID; use more characters"},
      {{{"browser_id", "3f2"}}, "Browser page 3f2 is not running"},
      {{{"browser_id", 7}, {"session_id", sb}}, b},
      {{{"browser_id", a}, {"worktree_path", "/other"}}, "Browser page belongs to another worktree"},
      {{{"session_id", sb}, {"cwd", "/other"}}, "Browser session belongs to another worktree"},
      {{{"session_id", "nope"}}, "Browser session is not running"},
      {{{"worktree_path", "/w"}, {"owner_id", "someone-else"}}, "No browser page for this session. Run dev browser open <url>."},
      // No owner member (a number counts as absent): any page of the worktree.
      {{{"worktree_path", "/w"}, {"owner_id", 0}}, "More than one browser page is available. Pass --browser-id."},
  };
  for (const auto& c : cases) {
    Json params = c.params;
    // A successful focus_tab changes the owner's current page, so the probes use an owner of their
    // own and leave agent-1 without one. Rows that carry an owner_id, even the number 0, keep it.
    if (!params.contains("owner_id")) params["owner_id"] = "probe";
    auto reply = host.call("browser.focus_tab", params);
    const std::string got = reply && reply->contains("result") ? (*reply)["result"]["browser_id"].get<std::string>()
                                                                : error_of(reply);
    EXPECT_EQ(got, c.found) << dump_json(c.params);
  }

  // focus_tab makes B the owner's current page: requests without ids go there.
  EXPECT_EQ(result_of(host.call("browser.focus_tab", Json{{"browser_id", b}, {"worktree_path", "/w"},
                                                          {"owner_id", "agent-1"}})),
            (Json{{"ok", true}, {"browser_id", b}, {"remote", true}}));
  // The same request was refused as ambiguous earlier; the only difference is the current page
  // that focus_tab has set.
  const Json reused = result_of(host.call("browser.open", open));
  EXPECT_EQ(reused["browser_id"], b);
  EXPECT_EQ(reused["reused"], true);
  EXPECT_EQ(tab_of(host, b, owner)["current"], true);
  EXPECT_EQ(tab_of(host, a, owner)["current"], false);

  // After closing the current page the owner falls back to its other page.
  EXPECT_EQ(result_of(host.call("browser.tab.close", owner))["browser_id"], b);
  // No id is given, so this succeeds only because one page is left. Once that page is closed too,
  // the same owner gets the error below.
  EXPECT_EQ(result_of(host.call("browser.tab.switch", owner))["browser_id"], a);
  EXPECT_EQ(result_of(host.call("browser.session.close", owner))["browser_id"], a);
  EXPECT_EQ(error_of(host.call("browser.focus_tab", owner)),
            "No browser page for this session. Run dev browser open <url>.");
}

TEST(BrowserSessions, RestoresAfterTheHostWasKilled) {
  LoopbackHttpServer pages(kPages);
  TestBrowserHost host(host_env());
  allow_unsandboxed(host);
  ASSERT_TRUE(host.start()) << host.log();
  const Json started = result_of(host.call("browser.session.start", {{"url", pages.url("/titled.html")}}));
  const std::string id = started.value("browser_id", "");
  ASSERT_FALSE(id.empty());
  const std::string folder = host.browser_home() + "/sessions/" + started["session_id"].get<std::string>();
  // Must be looked up while the host lives: the search goes by parent pid, and an orphaned
  // Chromium gets a new parent.
  const pid_t browser = browser_of_session(host.process().pid(), folder);
  ASSERT_GT(browser, 0);
  // SIGKILL gives the host no chance to update its registry, so the "interrupted" state read after
  // the restart has to come from the new host.
  host.process().kill(SIGKILL);
  ASSERT_TRUE(host.process().wait(30s));
  // Chromium loses its pipe and ends; make sure before the next host starts.
  ::kill(browser, SIGKILL);
  // The restored session runs on the same profile folder, which the old Chromium must no longer be
  // using.
  ASSERT_TRUE(eventually([&] { return gone_or_zombie(browser); }, 30s));

  ASSERT_TRUE(host.start()) << host.log();
  const Json stored = stored_record(host, id);
  EXPECT_EQ(stored["state"], "interrupted");
  const Json restored = result_of(host.call("browser.session.restore", {{"browser_id", id}}));
  EXPECT_EQ(restored["generation"], stored["generation"].get<uint64_t>() + 1);
  EXPECT_EQ(restored["session_id"], started["session_id"]);
  EXPECT_EQ(restored["url"], pages.url("/titled.html"));
  EXPECT_NE(browser_of_session(host.process().pid(), folder), -1);
  EXPECT_EQ(stored_record(host, id)["state"], "running");
}

TEST(BrowserSessions, SixteenRunAtOnceAndTheSeventeenthIsRefused) {
  TestBrowserHost host(host_env());
  allow_unsandboxed(host);
  ASSERT_TRUE(host.start()) << host.log();
  // Each slot belongs to one thread, by odd or even index, and is read only after the joins, so no
  // lock is needed.
  std::vector<std::string> ids(16), failures(16);
  // Two at a time; on a loaded machine a launch may miss Chromium's 20 s
  // start-up answer, and a failed start takes no place, so it is tried again.
  std::vector<std::thread> starters;
  for (int t = 0; t < 2; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    starters.emplace_back([&, t] {
      for (int i = t; i < 16; i += 2) {
        for (int attempt = 0; attempt < 3 && ids[i].empty(); ++attempt) {
          // Without an operation_id a retry is a new request, not a replay of the earlier failure.
          // It ends at the first id or after three attempts, and failures keeps the last error.
          auto reply = host.call("browser.session.start", {{"owner_id", "agent-" + std::to_string(i)}});
          if (reply && reply->contains("result")) {
            ids[i] = (*reply)["result"]["browser_id"].get<std::string>();
          } else {
            failures[i] = error_of(reply);
          }
        }
      }
    });
  }
  for (auto& t : starters) t.join();
  for (int i = 0; i < 16; ++i) EXPECT_FALSE(ids[i].empty()) << failures[i];
  EXPECT_EQ(error_of(host.call("browser.session.start", Json::object())),
            "This host already has 16 browser sessions; close one first");
  // The newcomer has no page to reuse, so open has to start one and meets the same limit.
  EXPECT_EQ(error_of(host.call("browser.open", {{"owner_id", "newcomer"}})),
            "This host already has 16 browser sessions; close one first");
  // A session whose Chromium stopped does not count.
  const pid_t first = browsers_of(host.process().pid()).front();
  ::kill(first, SIGKILL);
  // The host notices the death some time after the kill; a start sent before the tab count drops
  // to 15 could still be refused.
  ASSERT_TRUE(eventually([&] { return result_of(host.call("browser.list"))["tabs"].size() == 15; }, 30s));
  EXPECT_EQ(result_of(host.call("browser.session.start", Json::object()))["ok"], true);
}

}  // namespace
}  // namespace qm::test
