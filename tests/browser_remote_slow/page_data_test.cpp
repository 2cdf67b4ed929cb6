// Console and network logs, cookies, Web Storage, browser state files and
// downloads over the daemon socket with Debian's Chromium.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser_remote_slow/daemon_browser.h"

namespace qm::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds helpers that flatten JSON replies into plain vectors, which makes whole listings comparable
// in one check, and helpers for a second session. The tests read through the daemon and often
// check the same state from inside the page with eval.
class DaemonPageData : public DaemonPageVerbs {
 protected:
  // The cookies of the browser as (name, domain, path, value) rows.
  std::vector<std::vector<std::string>> cookie_rows(const Json& params = Json::object()) {
    // A member that is absent from a cookie becomes an empty string, so a row has four columns in
    // any case.
    std::vector<std::vector<std::string>> rows;
    const Json listed = browser_.ok("browser.cookies.get", page(params));
    for (const Json& cookie : listed["cookies"]) {
      std::vector<std::string> row;
      for (const char* member : {"name", "domain", "path", "value"}) row.push_back(cookie.value(member, ""));
      rows.push_back(std::move(row));
    }
    // Sorting makes the comparison independent of the order the daemon lists cookies in. Rows
    // compare column by column, so cookies of one name and domain are ordered by path: "/" comes
    // before "/sub".
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The `member` argument is there because browser.errors.list puts its entries under "errors",
  // while the console verbs use "messages". An entry without a message still counts, as an empty
  // string.
  std::vector<std::string> messages_of(const Json& listing, const char* member = "messages") {
    std::vector<std::string> out;
    for (const Json& entry : listing[member]) out.push_back(entry.value("message", ""));
    return out;
  }
  // Opens another session on `url` and waits for its load.
  std::string open_session(const std::string& url, Json params = Json::object()) {
    // `params` is a copy, so the caller's object stays as it was. The owner set here is the one
    // on() sends, and calls on this session must go through on() to act as that owner.
    params["url"] = url;
    params["owner_id"] = "other-agent";
    const std::string fresh = browser_.ok("browser.open", params).value("browser_id", "");
    EXPECT_FALSE(fresh.empty());
    EXPECT_TRUE(wait_for_eval("document.readyState", "complete", fresh));
    return fresh;
  }
  // Overwrites "browser_id" and "owner_id" in its copy, the counterpart of page() for a session
  // made by open_session().
  Json on(const std::string& browser_id, Json params) {
    params["browser_id"] = browser_id;
    params["owner_id"] = "other-agent";
    return params;
  }
};

TEST_F(DaemonPageData, ConsoleErrorAndNetworkLogs) {
  // What the fixture page's frame logged is gone; the logs below stay.
  browser_.ok("browser.console.clear", page());
  // The four calls use different levels in a known order, which the checks below rely on by index.
  // The closing 1 gives the eval a plain number as its result.
  eval("console.error('x'); console.log('y'); console.warn('w'); console.info('i'); 1");
  // Console messages reach the log separately from the eval's answer, so the test polls. It waits
  // for at least four, and the exact comparison after it would then show any surplus message.
  ASSERT_TRUE(eventually([&] { return messages_of(browser_.ok("browser.console.list", page())).size() >= 4; }, 10s));
  EXPECT_EQ(messages_of(browser_.ok("browser.console.list", page())), (std::vector<std::string>{"x", "y", "w", "i"}));
  const Json listing = browser_.ok("browser.console.list", page());
  EXPECT_EQ(listing["messages"][0]["level"], "error");
  // Index 0 is console.error and index 2 is console.warn, whose level is reported as "warning".
  EXPECT_EQ(listing["messages"][2]["level"], "warning");
  EXPECT_LT(listing["messages"][0]["sequence"].get<uint64_t>(), listing["messages"][1]["sequence"].get<uint64_t>());
  EXPECT_EQ(messages_of(browser_.ok("browser.console.errors", page())), (std::vector<std::string>{"x"}));

  // The throw sits in a timer so that it happens after the eval has returned. It then counts as an
  // uncaught error of the page rather than as a failure of the eval itself.
  eval("setTimeout(() => { throw new Error('uncaught here'); }, 0); 1");
  ASSERT_TRUE(eventually([&] { return !browser_.ok("browser.errors.list", page())["errors"].empty(); }, 10s));
  EXPECT_THAT(messages_of(browser_.ok("browser.errors.list", page()), "errors")[0], HasSubstr("uncaught here"));

  // The fixture page and its frame were loaded from the page server.
  const Json requests = browser_.ok("browser.network.requests", page())["requests"];
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0]["url"], pages_.url("/verbs.html"));
  EXPECT_EQ(requests[0]["status"], 200);
  EXPECT_EQ(requests[0]["mime_type"], "text/html");

  // Clearing the console must empty that log alone: the checks below still find the one uncaught
  // error and a request list equal to the one read before.
  EXPECT_EQ(browser_.ok("browser.console.clear", page()), (Json{{"ok", true}}));
  EXPECT_EQ(browser_.ok("browser.console.list", page())["messages"], Json::array());
  EXPECT_EQ(browser_.ok("browser.errors.list", page())["errors"].size(), 1u);
  EXPECT_EQ(browser_.ok("browser.network.requests", page())["requests"], requests);

  // The log keeps the newest 500 entries, each message cut to 16,384 characters.
  eval("for (let i = 0; i < 520; i += 1) console.log('n' + i); console.log('é'.repeat(20000)); 1");
  ASSERT_TRUE(eventually(
      [&] {
        // The long message is logged last, so once it is at the end of the list the 520 before it
        // have been handled too. An empty list is tested first because back() on it would be
        // undefined.
        const auto seen = messages_of(browser_.ok("browser.console.list", page()));
        return !seen.empty() && seen.back().starts_with("\xc3\xa9");
      },
      10s));
  const auto kept = messages_of(browser_.ok("browser.console.list", page()));
  ASSERT_EQ(kept.size(), 500u);
  // 520 numbered messages and the long one make 521. Keeping 500 drops the oldest 21, n0 to n20,
  // so the list runs from n21 to n519 and ends with the long message.
  EXPECT_EQ(kept.front(), "n21");
  EXPECT_EQ(kept.back(), [] {
    std::string cut;
    // The limit counts characters and not bytes: 16,384 of these two-byte characters are 32,768
    // bytes of UTF-8, and no character is split at the cut.
    for (int i = 0; i < 16384; ++i) cut += "\xc3\xa9";
    return cut;
  }());
}

TEST_F(DaemonPageData, LogReadsAnswerWhileAnActionHoldsThePage) {
  // Written by the slow thread and read by the test's thread, hence atomic.
  std::atomic<bool> eval_done{false};
  // The slow call has a client of its own, which leaves the client inside browser_ free for the
  // log reads made meanwhile.
  TestClient second = browser_.daemon().client("app-2");
  // The lambda holds references to locals, so the thread must be joined before the test returns.
  // The checks up to the join are EXPECT for that reason: an ASSERT would return early and destroy
  // a joinable thread, which ends the process.
  std::thread slow([&] {
    (void)second.call("browser.eval",
                      page({{"script", "console.log('holding'); new Promise((r) => setTimeout(() => r(1), 6000))"}}), 60s);
    eval_done = true;
  });
  // The log shows the message logged inside the eval while the eval still
  // holds the page's action lock.
  EXPECT_TRUE(eventually(
      [&] {
        const auto seen = messages_of(browser_.ok("browser.console.list", page()));
        return std::find(seen.begin(), seen.end(), "holding") != seen.end();
      },
      5s));
  // The promise resolves after 6 s and the message had to show up within 5 s. Finding the eval
  // unfinished here proves that the log read did not queue behind it.
  EXPECT_FALSE(eval_done.load());
  EXPECT_EQ(browser_.ok("browser.network.requests", page())["requests"].empty(), false);
  slow.join();
}

TEST_F(DaemonPageData, CookiesFilteredSetAndCleared) {
  // One cookie from the page server's Set-Cookie header, then the verb's.
  browser_.ok("browser.navigate", page({{"url", pages_.url("/titled.html?cookie=served%3Dyes%3B%20Path%3D%2F")}}));
  // The path is part of the condition because the previous page may also report "complete". The
  // query decodes to the header value "served=yes; Path=/".
  ASSERT_TRUE(wait_for_eval("document.readyState + ' ' + location.pathname", "complete /titled.html"));
  // Neither a domain nor a path is given; the listing below shows that the cookie gets the page's
  // host and "/".
  EXPECT_EQ(browser_.ok("browser.cookies.set", page({{"name", "sid"}, {"value", "one"}})), (Json{{"ok", true}}));
  // The same name under another path is a second cookie, not a replacement of the first.
  EXPECT_EQ(browser_.ok("browser.cookies.set",
                        page({{"name", "sid"}, {"value", "two"}, {"domain", "127.0.0.1"}, {"path", "/sub"}})),
            (Json{{"ok", true}}));
  EXPECT_EQ(browser_.ok("browser.cookies.set", page({{"name", "theme"}, {"value", "dark"}})), (Json{{"ok", true}}));
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(cookie_rows(), (Rows{{"served", "127.0.0.1", "/", "yes"},
                                 {"sid", "127.0.0.1", "/", "one"},
                                 {"sid", "127.0.0.1", "/sub", "two"},
                                 {"theme", "127.0.0.1", "/", "dark"}}));
  // The page is at /titled.html, so the browser hides the cookie of path /sub from it. That is why
  // three names appear here and four rows in the listing above.
  EXPECT_EQ(eval("document.cookie.split('; ').sort().join(';')"), "served=yes;sid=one;theme=dark");

  // Exact name and domain; a leading dot is another domain.
  EXPECT_EQ(cookie_rows({{"name", "sid"}}), (Rows{{"sid", "127.0.0.1", "/", "one"}, {"sid", "127.0.0.1", "/sub", "two"}}));
  EXPECT_EQ(cookie_rows({{"name", "sid"}, {"domain", "127.0.0.1"}}).size(), 2u);
  EXPECT_EQ(cookie_rows({{"domain", ".127.0.0.1"}}), Rows{});
  // A prefix of an existing name matches nothing, and no match is an empty list rather than an
  // error.
  EXPECT_EQ(cookie_rows({{"name", "si"}}), Rows{});

  EXPECT_EQ(browser_.error("browser.cookies.set", page({{"value", "v"}})), "name is required");
  // A missing value is refused for cookies, unlike Web Storage, where the next test stores it as
  // text.
  EXPECT_EQ(browser_.error("browser.cookies.set", page({{"name", "n"}})), "value is required");

  // Clearing by name deletes each cookie of that name and keeps the others.
  EXPECT_EQ(browser_.ok("browser.cookies.clear", page({{"name", "sid"}})), (Json{{"ok", true}}));
  // Both "sid" cookies are gone, the one at "/" and the one at "/sub": a name without a path
  // clears across paths.
  EXPECT_EQ(cookie_rows(), (Rows{{"served", "127.0.0.1", "/", "yes"}, {"theme", "127.0.0.1", "/", "dark"}}));
  EXPECT_EQ(browser_.ok("browser.cookies.clear", page()), (Json{{"ok", true}}));
  EXPECT_EQ(cookie_rows(), Rows{});
}

// Runs one sequence for both storage types and then checks that they do not share items. Each
// round ends by clearing its storage, and the check after the loop depends on that.
TEST_F(DaemonPageData, LocalAndSessionStorage) {
  for (const char* type : {"local", "session"}) {
    SCOPED_TRACE(type);
    // Gives "localStorage" or "sessionStorage", the page's own name for the storage, so that eval
    // can look at what the verb stored.
    const std::string object = std::string(type) + "Storage";
    EXPECT_EQ(browser_.ok("browser.storage.set", page({{"type", type}, {"key", "a"}, {"value", "1"}})), (Json{{"ok", true}}));
    EXPECT_EQ(browser_.ok("browser.storage.set", page({{"type", type}, {"key", "b"}, {"value", "2"}})), (Json{{"ok", true}}));
    // A missing value is stored as the text "null".
    EXPECT_EQ(browser_.ok("browser.storage.set", page({{"type", type}, {"key", "none"}})), (Json{{"ok", true}}));
    EXPECT_EQ(eval(object + ".getItem('a') + ' ' + " + object + ".getItem('none')"), "1 null");
    EXPECT_EQ(browser_.ok("browser.storage.get", page({{"type", type}, {"key", "b"}})), (Json{{"ok", true}, {"value", "2"}}));
    // An absent key answers with JSON null and still "ok", so a caller can tell it from a stored
    // text "null".
    EXPECT_EQ(browser_.ok("browser.storage.get", page({{"type", type}, {"key", "absent"}})),
              (Json{{"ok", true}, {"value", nullptr}}));
    // Without a key the whole storage comes back as one object. "none" appears in it with the text
    // "null", which shows that the item really exists.
    EXPECT_EQ(browser_.ok("browser.storage.get", page({{"type", type}})),
              (Json{{"ok", true}, {"entries", {{"a", "1"}, {"b", "2"}, {"none", "null"}}}}));
    // With a key the clear removes one item; the call without a key further down removes the rest.
    EXPECT_EQ(browser_.ok("browser.storage.clear", page({{"type", type}, {"key", "a"}})), (Json{{"ok", true}}));
    EXPECT_EQ(browser_.ok("browser.storage.get", page({{"type", type}}))["entries"], (Json{{"b", "2"}, {"none", "null"}}));
    EXPECT_EQ(browser_.ok("browser.storage.clear", page({{"type", type}})), (Json{{"ok", true}}));
    EXPECT_EQ(browser_.ok("browser.storage.get", page({{"type", type}}))["entries"], Json::object());
  }
  // The two storages are apart.
  browser_.ok("browser.storage.set", page({{"type", "local"}, {"key", "only"}, {"value", "local"}}));
  // Session storage was emptied at the end of the loop, so an item in this reply could only have
  // come from the local one set above.
  EXPECT_EQ(browser_.ok("browser.storage.get", page({{"type", "session"}}))["entries"], Json::object());
  EXPECT_EQ(browser_.error("browser.storage.get", page({{"type", "cookie"}})), "Storage type must be local or session");
  EXPECT_EQ(browser_.error("browser.storage.get", page()), "type is required");
}

// Adds a scratch folder and file helpers for the verbs that take a path. Saves are judged by the
// file on disk, its mode and what is left beside it, and loads by what the page holds afterwards.
class DaemonStateFiles : public DaemonPageData {
 protected:
  // Gives the page two cookies (one a session cookie) and items in both storages.
  void fill_page() {
    // The values set here are repeated literally in the save and load tests, so a change here must
    // be made there too.
    browser_.ok("browser.cookies.set", page({{"name", "sid"}, {"value", "secret-session"}}));
    browser_.ok("browser.cookies.set", page({{"name", "keep"}, {"value", "k"}, {"domain", "127.0.0.1"}, {"path", "/"}}));
    browser_.ok("browser.storage.set", page({{"type", "local"}, {"key", "token"}, {"value", "L"}}));
    browser_.ok("browser.storage.set", page({{"type", "session"}, {"key", "tab"}, {"value", "S"}}));
  }
  // A failed stat gives 0, which makes a missing file fail the comparison with 0600. The mask
  // keeps the set-id and sticky bits, so an unexpected one would show as well.
  static mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  // Lists files with the prefix ".browser-state-" directly in the folder, without descending into
  // subfolders. An empty result means that a save left no such file behind, whether it succeeded
  // or was refused. A missing folder makes the iterator throw.
  static std::vector<std::string> leftovers(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().filename().string().starts_with(".browser-state-")) out.push_back(entry.path().string());
    }
    return out;
  }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the next call asks the daemon to read it. An existing file is truncated.
  static void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
  TempDir folder_{"qm-state"};
};

TEST_F(DaemonStateFiles, SaveResolvesItsPathAndReplacesFilesPrivately) {
  fill_page();
  // Over an existing file.
  write_file(folder_.file("state.json"), "old content");
  ::chmod(folder_.file("state.json").c_str(), 0644);
  EXPECT_EQ(browser_.ok("browser.state.save", page({{"path", folder_.file("state.json")}})),
            (Json{{"ok", true}, {"path", folder_.file("state.json")}}));
  // The file was 0644 before the save, so 0600 shows that the old, wider mode is not carried over.
  EXPECT_EQ(mode_of(folder_.file("state.json")), 0600u);
  EXPECT_EQ(leftovers(folder_.path()), std::vector<std::string>{});
  const std::string text = slurp(folder_.file("state.json"));
  const Json saved = Json::parse(text);
  EXPECT_EQ(text, saved.dump(2));  // two-space indentation, members sorted
  EXPECT_EQ(saved["url"], pages_.url("/verbs.html"));
  EXPECT_EQ(saved["localStorage"], (Json{{"token", "L"}}));
  EXPECT_EQ(saved["sessionStorage"], (Json{{"tab", "S"}}));
  ASSERT_EQ(saved["cookies"].size(), 2u);
  // A set, because the order of the cookies in the file is not part of what is tested.
  std::set<std::string> names;
  for (const Json& cookie : saved["cookies"]) names.insert(cookie["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"keep", "sid"}));

  // Relative paths on a session of a checkout: to "cwd" (a folder in it),
  // to "worktree_path", and to the page's own worktree.
  TempDir checkout{"qm-state-wt"};
  // An empty .git folder is enough for this directory to be accepted as the session's checkout.
  std::filesystem::create_directories(checkout.file(".git"));
  std::filesystem::create_directories(checkout.file("sub"));
  const std::string in_checkout = open_session(pages_.url("/titled.html"), {{"worktree_path", checkout.path()}});
  // The session also has a worktree of its own, yet the file lands in sub: an explicit "cwd" goes
  // before it.
  EXPECT_EQ(browser_.ok("browser.state.save", on(in_checkout, {{"path", "c.json"}, {"cwd", checkout.file("sub")}}))["path"],
            checkout.file("sub/c.json"));
  EXPECT_EQ(browser_.ok("browser.state.save", on(in_checkout, {{"path", "w.json"}, {"worktree_path", checkout.path()}}))["path"],
            checkout.file("w.json"));
  // With neither base in the call, the path is resolved against the worktree the session was
  // opened with.
  EXPECT_EQ(browser_.ok("browser.state.save", on(in_checkout, {{"path", "p.json"}}))["path"], checkout.file("p.json"));
  for (const char* saved_file : {"sub/c.json", "w.json", "p.json"}) {
    EXPECT_EQ(Json::parse(slurp(checkout.file(saved_file)))["url"], pages_.url("/titled.html")) << saved_file;
  }
  EXPECT_EQ(leftovers(checkout.path()), std::vector<std::string>{});

  // Refusals: no path, a relative path without a base, no parent folder,
  // a missing folder (not created).
  EXPECT_EQ(browser_.error("browser.state.save", page()), "path is required");
  // The fixture's own session was opened without a worktree, so there is nothing to fall back on
  // here, unlike the session used above.
  EXPECT_EQ(browser_.error("browser.state.save", page({{"path", "rel.json"}})),
            "Relative artifact paths need a worktree or cwd");
  EXPECT_EQ(browser_.error("browser.state.save", page({{"path", "/"}})), "State path needs a parent directory");
  EXPECT_EQ(browser_.error("browser.state.save", page({{"path", folder_.file("missing/s.json")}})),
            "No such file or directory");
  EXPECT_FALSE(std::filesystem::exists(folder_.file("missing")));
  EXPECT_EQ(leftovers(folder_.path()), std::vector<std::string>{});
}

TEST_F(DaemonStateFiles, LoadIntoANewSessionRestoresThePage) {
  fill_page();
  browser_.ok("browser.state.save", page({{"path", folder_.file("state.json")}}));
  // The new session starts on a blank page, which has no access to the page server's storage. The
  // load therefore has to go to the saved URL before it can put the items in place.
  const std::string fresh = open_session("about:blank");
  EXPECT_EQ(browser_.ok("browser.state.load", on(fresh, {{"path", folder_.file("state.json")}})), (Json{{"ok", true}}));
  EXPECT_EQ(browser_.ok("browser.eval", on(fresh, {{"script", "location.href"}}))["result"], pages_.url("/verbs.html"));
  // The script joins the three stores into one string: "L" from local storage, "S" from session
  // storage, then the sorted cookies.
  EXPECT_EQ(browser_.ok("browser.eval",
                        on(fresh, {{"script", "localStorage.getItem('token') + sessionStorage.getItem('tab') + "
                                              "document.cookie.split('; ').sort().join(';')"}}))["result"],
            "LSkeep=k;sid=secret-session");
}

TEST_F(DaemonStateFiles, LoadOfPartialOddAndBadFiles) {
  // Puts an item in local storage first; without it the later length of 0 would not show that the
  // load cleared anything.
  browser_.ok("browser.storage.set", page({{"type", "local"}, {"key", "stale"}, {"value", "x"}}));
  // No "url": no navigation; no "localStorage": the page's is cleared. A
  // cookie member Chromium does not take is dropped.
  write_file(folder_.file("partial.json"),
             R"({"cookies": [{"name": "c", "value": "v", "domain": "127.0.0.1", "path": "/", "session": true}],
                 "sessionStorage": {"s": 5}, "other": 1})");
  EXPECT_EQ(browser_.ok("browser.state.load", page({{"path", folder_.file("partial.json")}})), (Json{{"ok", true}}));
  EXPECT_EQ(eval("location.href"), pages_.url("/verbs.html"));
  // 0 is the cleared local storage, "5" is the number from the file turned into text, as Web
  // Storage holds only strings, and c=v is the cookie that survived without its "session" member.
  EXPECT_EQ(eval("localStorage.length + ' ' + sessionStorage.getItem('s') + ' ' + document.cookie"), "0 5 c=v");

  // The size limit: exactly 8 MiB is read, one byte more is refused.
  std::string exact = R"({"sessionStorage": {}})";
  // JSON allows white space after the value, so padding with blanks reaches 8 × 1024 × 1024 =
  // 8,388,608 bytes and leaves the content valid. One more blank makes the next file 8,388,609
  // bytes.
  exact.resize(8388608, ' ');
  write_file(folder_.file("exact.json"), exact);
  EXPECT_EQ(browser_.ok("browser.state.load", page({{"path", folder_.file("exact.json")}})), (Json{{"ok", true}}));
  write_file(folder_.file("over.json"), exact + " ");
  EXPECT_EQ(browser_.error("browser.state.load", page({{"path", folder_.file("over.json")}})),
            "Browser state file exceeds8MiB");

  // The text stops inside an array. Only the start of the message is compared, because the rest
  // describes the parse error.
  write_file(folder_.file("bad.json"), "{\"cookies\": [");
  EXPECT_THAT(browser_.error("browser.state.load", page({{"path", folder_.file("bad.json")}})),
              StartsWith("Invalid browser state: "));
  EXPECT_EQ(browser_.error("browser.state.load", page({{"path", folder_.file("absent.json")}})),
            "No such file or directory");
  // A FIFO without a writer is refused at once instead of holding the page.
  ASSERT_EQ(::mkfifo(folder_.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(browser_.error("browser.state.load", page({{"path", folder_.file("fifo")}})),
            "Browser state file is not a regular file: " + folder_.file("fifo"));
  // This device never reaches an end of file, so it has to be refused for its type rather than
  // after reading.
  EXPECT_EQ(browser_.error("browser.state.load", page({{"path", "/dev/zero"}})),
            "Browser state file is not a regular file: /dev/zero");
  // The page still answers after the refusals above, so none of them left it held.
  EXPECT_EQ(eval("1"), 1);
}

TEST_F(DaemonStateFiles, DownloadsLandInTheSessionFolder) {
  // The folder is taken from the session's tab entry, so the test does not assume where downloads
  // are kept.
  const std::string downloads = tab().value("downloads_path", "");
  ASSERT_FALSE(downloads.empty());
  // Json(...).dump() turns the URL into a quoted and escaped JavaScript string. The download
  // starts from a click on a link, as it would for a user.
  eval("const a = document.createElement('a'); a.href = " + Json(pages_.url("/download.txt?attachment")).dump() +
       "; document.body.appendChild(a); a.click(); 1");
  const std::string target = downloads + "/download.txt";
  // 21 is the byte count of the text compared below: 20 characters and the newline.
  EXPECT_EQ(browser_.ok("browser.download.wait", page({{"path", target}, {"timeout", 20000}})),
            (Json{{"ok", true}, {"path", target}, {"size", 21}}));
  EXPECT_EQ(slurp(target), "A finished download.\n");

  // An in-progress ".crdownload" beside the file keeps the wait going until
  // it is gone and the file has bytes.
  const std::string pending = downloads + "/pending.bin";
  write_file(pending, "");
  write_file(pending + ".crdownload", "part");
  // The file exists but is empty and has its ".crdownload" beside it, so neither condition holds
  // and the short wait runs out.
  EXPECT_EQ(browser_.error("browser.download.wait", page({{"path", pending}, {"timeout", 300}})),
            "Download not found at " + pending);
  write_file(pending, "done");
  // Now the file has bytes, but the ".crdownload" is still there; content alone does not end the
  // wait.
  EXPECT_EQ(browser_.error("browser.download.wait", page({{"path", pending}, {"timeout", 300}})),
            "Download not found at " + pending);
  // Removes the ".crdownload" while the wait below is running, so the wait has to notice a change
  // and not just a state it finds at the start. The lambda refers to `pending`, hence the join
  // before the test goes on.
  std::thread finisher([&] {
    std::this_thread::sleep_for(300ms);
    std::filesystem::remove(pending + ".crdownload");
  });
  EXPECT_EQ(browser_.ok("browser.download.wait", page({{"path", pending}, {"timeout", 20000}}))["size"], 4);
  finisher.join();

  EXPECT_EQ(browser_.error("browser.download.wait", page()), "path is required");
  EXPECT_EQ(browser_.error("browser.download.wait", page({{"path", "x.bin"}})),
            "Relative artifact paths need a worktree or cwd");
}

// Long: the default limit and the cap of the wait.
TEST_F(DaemonStateFiles, DownloadWaitGivesUpAfterItsDefaultAndCappedLimits) {
  const std::string missing = folder_.file("never.bin");
  // Each row holds the parameters, the least time and the limit it must stay under. No timeout
  // must give up from 30 s on and before 55 s, which is below the cap of 60 s. Asking for 120 s
  // must end before 110 s, which shows that the cap was applied.
  for (const auto& [params, at_least, below] :
       std::vector<std::tuple<Json, std::chrono::seconds, std::chrono::seconds>>{
           {page({{"path", missing}}), 30s, 55s}, {page({{"path", missing}, {"timeout", 120000}}), 60s, 110s}}) {
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(browser_.error("browser.download.wait", params), "Download not found at " + missing);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, at_least);
    EXPECT_LT(waited, below);
  }
}

}  // namespace
}  // namespace qm::test
