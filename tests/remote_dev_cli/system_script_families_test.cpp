// The system script's other families: notify, the Manager Agent words,
// artifacts, spaces, terminal control and remote sessions. Each table row is
// the words, the method and parameters the app receives, and the request
// timeout (seen through a stand-in transport).
#include <gtest/gtest.h>

#include "remote_dev_cli/system_script_support.h"

namespace qm::test {
namespace {

// One command line and the call it must turn into. Rows are plain aggregates, so a row may stop
// after params and leave timeout at 0.
struct Row {
  std::vector<std::string> words;
  std::string method;
  // A subset check: a key the app received but the row does not name goes unnoticed, so tests that
  // need a key to be absent run the command by hand. Json::object() has no members to loop over
  // and leaves just the method checked.
  Json params;      // members checked (the context is left aside)
  // 0 means the timeout is not compared for this row; it does not mean a timeout of zero is
  // expected.
  int timeout = 0;  // the transport's QUILLMORET_DEV_RPC_TIMEOUT, when checked
};

// Runs every row through a stand-in transport to the fake app and checks
// what the app received.
void check_rows(ScriptHome& home, FakeApp& app, const std::vector<Row>& rows, std::vector<std::string> env = {}) {
  const std::string transport_log = home.file("transport.log");
  env.push_back("QUILLMORET_DEV_RPC_TRANSPORT=" + fixture_path("fake_transport.py"));
  env.push_back("QM_FAKE_APP_SOCKET=" + app.socket());
  env.push_back("QM_TRANSPORT_LOG=" + transport_log);
  for (const auto& row : rows) {
    // Both records are emptied before each run. The count of exactly one call and the whole-file
    // compare of the log would otherwise also see what an earlier row left behind.
    app.forget();
    ::unlink(transport_log.c_str());
    auto run = home.run(row.words, env);
    EXPECT_EQ(run.status, 0) << words_text(row.words) << "\n" << run.err;
    auto calls = app.calls();
    // This has to be an ASSERT since the lines below index calls[0]. On failure it leaves
    // check_rows, so the remaining rows of this table are skipped, but the test that called it
    // carries on with its next statement.
    ASSERT_EQ(calls.size(), 1u) << words_text(row.words);
    EXPECT_EQ(calls[0]["method"], row.method) << words_text(row.words);
    for (const auto& [key, value] : row.params.items()) {
      // Values are compared as Json, so type counts: 42 does not equal "42". Indexing a missing
      // key yields null, so a row that expects nullptr passes both when the key is absent and when
      // it was sent as null.
      EXPECT_EQ(calls[0]["params"][key], value) << words_text(row.words) << ": " << key << " in "
                                                << calls[0]["params"];
    }
    // The log must hold one line and nothing else. A row with timeout 120 expects "dev-rpc-stdio
    // 120" and a newline.
    if (row.timeout) EXPECT_EQ(slurp(transport_log), "dev-rpc-stdio " + std::to_string(row.timeout) + "\n");
  }
}

// A command the script must turn down by itself, with its exit status and the complete text of
// stderr, final newline included.
struct Refusal {
  std::vector<std::string> words;
  int status;
  std::string err;
};

// Runs commands that must fail before anything is sent. Callers pass env only when a refusal
// depends on it; the socket setting is added to a copy.
void check_refusals(ScriptHome& home, FakeApp& app, const std::vector<Refusal>& refusals,
                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> with_socket = env;
  // A live app is offered on purpose. A command that wrongly got past the script's own checks
  // would then reach it and be recorded, instead of failing for lack of a connection.
  with_socket.push_back("QUILLMORET_SOCKET_PATH=" + app.socket());
  // Cleared once for the whole table, because the check after the loop covers all rows together.
  // If that check fails, the status and stderr failures above it are the hint to which row got
  // through.
  app.forget();
  for (const auto& r : refusals) {
    auto run = home.run(r.words, with_socket);
    EXPECT_EQ(run.status, r.status) << words_text(r.words) << "\n" << run.err;
    EXPECT_EQ(run.err, r.err) << words_text(r.words);
  }
  EXPECT_TRUE(app.calls().empty());
}

// The same words lead to two methods: "notify" when no terminal is known, "terminal.notify" when
// QUILLMORET_TERMINAL_ID is set. The two tables differ in that setting.
TEST(SystemScriptFamilies, Notify) {
  ScriptHome home;
  FakeApp& app = home.app("a");
  // Plain notify gets no subtitle member, so the subtitle is folded into the body: "s" and "b"
  // give "s: b", and "s" alone becomes the body. The first free word is the title and the rest are
  // joined with spaces. After "--" a word such as "-x" counts as text, not as an option.
  check_rows(home, app,
             {
                 {{"notify", "Build", "done", "all", "tests", "pass"}, "notify",
                  {{"title", "Build"}, {"body", "done all tests pass"}}},
                 {{"notify", "--subtitle", "s", "--body", "b", "t"}, "notify", {{"title", "t"}, {"body", "s: b"}}},
                 {{"notify", "--subtitle=s", "t"}, "notify", {{"title", "t"}, {"body", "s"}}},
                 {{"notify", "--", "-x", "y"}, "notify", {{"title", "-x"}, {"body", "y"}}},
             });
  // With a terminal the subtitle stays a member of its own and the terminal id is added. The body
  // 42 arrives as a number, since an option value that reads as a plain number is sent as one.
  check_rows(home, app,
             {
                 {{"notify", "--title", "T", "--subtitle", "s", "--body", "42"}, "terminal.notify",
                  {{"title", "T"}, {"subtitle", "s"}, {"body", 42}, {"terminal_id", "t-7"}}},
                 {{"notify", "--clear"}, "terminal.notify", {{"clear", true}}},
             },
             {"QUILLMORET_TERMINAL_ID=t-7"});
  const std::string usage =
      "usage: dev notify [--title <title>] [--subtitle <subtitle>] [--body <body>]\n       dev notify <title> "
      "[body]\n       dev notify --clear\n";
  // Missing words or a missing value give the bare usage text, while an unknown option puts an
  // error line before it. The --clear row is refused because no terminal id is passed here; the
  // same words succeed in the table above.
  check_refusals(home, app,
                 {
                     {{"notify"}, 2, usage},
                     {{"notify", "--title"}, 2, usage},
                     {{"notify", "--loud", "x"}, 2, "error: unknown dev notify option: --loud\n" + usage},
                     {{"notify", "--clear"}, 2, "error: dev notify --clear requires an Quillmoret terminal context\n"},
                 });
}

TEST(SystemScriptFamilies, ManagerMemoryAndMail) {
  ScriptHome home;
  // Scripted replies by method. memory.index is asked for twice further down with one reply
  // listed, so the expected output relies on that reply being served again.
  FakeApp& app = home.app("a", json_text(R"({
    "memory.read": [{"result": {"content": "# Notes\nline"}}],
    "manager.status.read": [{"result": {"content": ""}}],
    "memory.index": [{"result": {"index": "a.md\n"}}],
    "mail.inbox": [{"result": {"mail": [{"id": "m1", "subject": "Hi"}]}}],
    "manager.list": [{"result": {"managers": []}}]
  })"));
  const std::string html = home.file("card.html");
  // Quotes, "$(x)" and the final newline are there to show that the file reaches the html
  // parameter byte for byte, with no shell expansion, no lost quoting and no trimming.
  write_text(html, "<p>\"hi\" $(x)</p>\n");
  // Free words are joined with single spaces and may stand before or after options, as in "wake
  // --run r1 ops". Option values are typed: "60" becomes 60 and "true" becomes a boolean, but
  // "007" stays text because a number would lose its zeros. Some options change name or sense on
  // the way: --run fills "wake", and --all on the inbox sends unread as false.
  check_rows(home, app,
             {
                 {{"manager", "list"}, "manager.list", Json::object()},
                 {{"manager", "post", "Shipped", "the", "fix", "--level", "warn"}, "manager.post",
                  {{"summary", "Shipped the fix"}, {"level", "warn"}}},
                 {{"manager", "pause", "--force"}, "manager.pause", {{"force", true}}},
                 {{"manager", "wake", "--run", "r1", "ops"}, "manager.wake", {{"manager", "ops"}, {"wake", "r1"}}},
                 {{"manager", "create", "Ops", "--interval-seconds", "60", "--auto-approve", "true", "--scope", "repo"},
                  "manager.create",
                  {{"name", "Ops"}, {"interval_seconds", 60}, {"auto_approve", true}, {"scope", "repo"}}},
                 {{"manager", "event", "e-1", "build", "broke", "--kind=external"}, "manager.event",
                  {{"external_event_id", "e-1"}, {"summary", "build broke"}, {"kind", "external"}}},
                 {{"manager", "objective", "add", "Ship", "it", "--details", "007"}, "manager.objective.add",
                  {{"title", "Ship it"}, {"details", "007"}}},
                 {{"manager", "objectives", "-m", "ops"}, "manager.objective.list", {{"manager", "ops"}}},
                 {{"manager", "question", "answer", "yes"}, "manager.question.answer", {{"answer", "yes"}}},
                 {{"manager", "status", "write", "all", "good"}, "manager.status.write", {{"content", "all good"}}},
                 {{"manager", "render", "cards/a.png", "--html-file", html, "--width", "800", "--open=false"},
                  "manager.render",
                  {{"path", "cards/a.png"}, {"html", "<p>\"hi\" $(x)</p>\n"}, {"width", 800}, {"open", false}}},
                 {{"manager", "page", "status", "--open", "--title", "T"}, "manager.page",
                  {{"name", "status"}, {"open", true}, {"title", "T"}}},
                 {{"memory", "search", "flaky", "tests", "--limit", "5"}, "memory.search",
                  {{"query", "flaky tests"}, {"limit", 5}}},
                 {{"mail", "send", "--to", "user", "hello", "there"}, "mail.send", {{"body", "hello there"}, {"to", "user"}}},
                 {{"mail", "inbox", "--all"}, "mail.inbox", {{"unread", false}}},
                 {{"mail", "ack", "m-1"}, "mail.ack", {{"id", "m-1"}}},
             });
  // The caller's manager and terminal fill in what the words leave out.
  check_rows(home, app,
             {
                 {{"manager", "report"}, "manager.report", {{"manager", "mgr-9"}}},
                 {{"manager", "report", "other"}, "manager.report", {{"manager", "other"}}},
                 {{"manager", "progress", "half", "way"}, "manager.progress",
                  {{"progress", "half way"}, {"terminal_id", "t-3"}, {"manager", "mgr-9"}}},
                 {{"manager", "artifact", "https://x/pr/1", "The", "PR", "--terminal", "t-4"}, "manager.artifact",
                  {{"url", "https://x/pr/1"}, {"title", "The PR"}, {"terminal_id", "t-4"}}},
             },
             {"QUILLMORET_MANAGER_AGENT_ID=mgr-9", "QUILLMORET_TERMINAL_ID=t-3"});
  // Without them, nothing is added.
  app.forget();
  auto run = home.run({"manager", "progress", "x"}, {"QUILLMORET_SOCKET_PATH=" + app.socket()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Checked by hand because check_rows cannot notice an extra key. The forget() before this run
  // makes calls()[0] this run's call.
  EXPECT_FALSE(app.calls()[0]["params"].contains("manager"));
  EXPECT_FALSE(app.calls()[0]["params"].contains("terminal_id"));

  // --stdin fills the method's long text.
  app.forget();
  // The third argument of run is what the script reads on its standard input. Which parameter it
  // fills depends on the method: "content" here, "value" for artifact data and "text" for a space
  // record.
  run = home.run({"memory", "write", "notes.md", "--stdin"}, {"QUILLMORET_SOCKET_PATH=" + app.socket()},
                 "new\n\"page\"\n");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(app.calls()[0]["params"]["content"], "new\n\"page\"\n");
  EXPECT_EQ(app.calls()[0]["params"]["path"], "notes.md");

  // Printers: text fields and tables.
  struct Printed {
    std::vector<std::string> words;
    std::string out;
  };
  // Text gets a final newline only if it lacks one: "# Notes\nline" gains it, "a.md\n" is not
  // doubled, and empty content prints nothing. Table cells are padded to the widest entry in their
  // column, the last column too, so "Hi" is followed by five blanks to match "subject". --json
  // prints the reply itself, with the newline left escaped.
  for (const auto& p : std::vector<Printed>{
           {{"memory", "read", "a.md"}, "# Notes\nline\n"},
           {{"manager", "status"}, ""},
           {{"memory", "index"}, "a.md\n"},
           {{"--json", "memory", "index"}, "{\n  \"index\": \"a.md\\n\"\n}\n"},
           {{"mail", "inbox"}, "id  subject\nm1  Hi     \n"},
           {{"manager", "list"}, "(no managers)\n"},
       }) {
    run = home.run(p.words, {"QUILLMORET_SOCKET_PATH=" + app.socket()});
    EXPECT_EQ(run.status, 0) << words_text(p.words) << run.err;
    EXPECT_EQ(run.out, p.out) << words_text(p.words);
  }
  // Help must work with no app at all, so no socket is passed. The manager, mail and memory words
  // share one usage text.
  for (const auto& words : std::vector<std::vector<std::string>>{{"manager"}, {"mail", "help"}, {"memory", "-h"}}) {
    run = home.run(words);
    EXPECT_EQ(run.status, 0);
    // rfind with start position 0 can match only at the beginning, which makes this a prefix test;
    // the rest of the help text may change freely.
    EXPECT_EQ(run.out.rfind("usage: dev manager <subcommand> [options]\n", 0), 0u) << words_text(words);
  }
  // Unknown words are reported under the family the caller typed, so memory gets its own hint. For
  // "objective edit" the message names "objective", not "edit". Wrong arguments to a known command
  // are reported under the method name, as in "manager.list". The last row names a file that was
  // never written, so the system's own reason ends the message.
  check_refusals(home, app,
                 {
                     {{"manager", "fly"}, 2, "error: unknown manager command: fly\ntry: dev manager help\n"},
                     {{"memory", "delete"}, 2, "error: unknown memory command: delete\ntry: dev memory help\n"},
                     {{"manager", "objective", "edit"}, 2, "error: unknown manager command: objective\ntry: dev manager help\n"},
                     {{"manager", "list", "x"}, 2, "error: manager.list takes no positional arguments (got x)\n"},
                     {{"manager", "list", "--stdin"}, 2, "error: --stdin is not accepted by manager.list\n"},
                     {{"manager", "get", "--manager"}, 2, "error: --manager needs a value\n"},
                     {{"manager", "get", "-m"}, 2, "error: -m needs a value\n"},
                     {{"manager", "wake", "--run"}, 2, "error: --run needs a value\n"},
                     {{"manager", "post", "x", "--html-file"}, 2, "error: --html-file needs a value\n"},
                     {{"manager", "post", "x", "--html-file", home.file("none.html")}, 2,
                      "error: cannot read " + home.file("none.html") + ": No such file or directory\n"},
                 });
}

TEST(SystemScriptFamilies, Artifacts) {
  ScriptHome home;
  FakeApp& app = home.app("a", json_text(R"({"artifact.list": [{"result": {"artifacts": [
      {"title": "Plan", "id": "a1", "kind": "page", "version": 2, "extra": "x"}]}}]})"));
  // Timeouts go with the kind of call: 30 for list, get, versions, open, archive and record, 60
  // for comments, data and feedback, 120 for publish, pull and unshare, 900 for share and delete.
  // Several words share a method: "unarchive" is artifact.archive with undo set, the data
  // operations travel as "op", and "comments a1" without an operation means list.
  check_rows(home, app,
             {
                 {{"artifact", "publish", "docs/plan.md", "--title", "Plan", "--no-open"}, "artifact.publish",
                  {{"path", "docs/plan.md"}, {"title", "Plan"}, {"open", false}}, 120},
                 {{"artifacts", "list", "fix", "flaky", "test", "--all"}, "artifact.list",
                  {{"search", "fix flaky test"}, {"all", true}}, 30},
                 {{"artifact", "get", "a1"}, "artifact.get", {{"id", "a1"}}, 30},
                 {{"artifact", "versions", "a1"}, "artifact.versions", {{"id", "a1"}}, 30},
                 {{"artifact", "open", "a1", "--version", "3", "--focus"}, "artifact.open",
                  {{"id", "a1"}, {"version", 3}, {"focus", true}}, 30},
                 {{"artifact", "pull", "a1"}, "artifact.pull", {{"id", "a1"}}, 120},
                 {{"artifact", "share", "a1", "--mode", "link", "--expires-days", "7", "--indexable"},
                  "artifact.share", {{"id", "a1"}, {"mode", "link"}, {"expires_days", 7}, {"indexable", true}}, 900},
                 {{"artifact", "unshare", "a1", "--link=l-1", "--public=false"}, "artifact.unshare",
                  {{"id", "a1"}, {"link", "l-1"}, {"public", false}}, 120},
                 {{"artifact", "comments", "a1"}, "artifact.comments.list", {{"id", "a1"}}, 60},
                 {{"artifact", "comment", "list", "a1", "--status", "open"}, "artifact.comments.list",
                  {{"id", "a1"}, {"status", "open"}}, 60},
                 {{"artifact", "comments", "reply", "looks", "good", "--thread", "t1"}, "artifact.comments.reply",
                  {{"body", "looks good"}, {"thread", "t1"}}, 60},
                 {{"artifact", "comments", "resolve", "t1", "--reopen"}, "artifact.comments.resolve",
                  {{"thread", "t1"}, {"reopen", true}}, 60},
                 {{"artifact", "data", "put", "a1", "--collection", "c", "--expected-revision", "4"}, "artifact.data",
                  {{"op", "put"}, {"id", "a1"}, {"collection", "c"}, {"expected_revision", 4}}, 60},
                 {{"artifact", "data", "patch", "a1"}, "artifact.data", {{"op", "patch"}, {"id", "a1"}}, 60},
                 {{"artifact", "feedback", "a1", "--text", "007"}, "artifact.feedback.send",
                  {{"id", "a1"}, {"text", "007"}}, 60},
                 {{"artifact", "archive", "a1"}, "artifact.archive", {{"id", "a1"}}, 30},
                 {{"artifact", "unarchive", "a1"}, "artifact.archive", {{"id", "a1"}, {"undo", true}}, 30},
                 {{"artifact", "rm", "a1"}, "artifact.delete", {{"id", "a1"}}, 900},
                 {{"artifact", "record", "https://x", "The", "demo", "--worktree-only"}, "artifact.record",
                  {{"url", "https://x"}, {"title", "The demo"}, {"worktree_only", true}}, 30},
                 {{"artifact", "get", "--", "--odd-id"}, "artifact.get", {{"id", "--odd-id"}}, 30},
             });
  // The caller's manager id is a default only: it is added when the words name none, and --manager
  // takes its place.
  check_rows(home, app, {{{"artifact", "get", "a1"}, "artifact.get", {{"manager", "mgr-2"}}},
                         {{"artifact", "get", "a1", "--manager", "m"}, "artifact.get", {{"manager", "m"}}}},
             {"QUILLMORET_MANAGER_AGENT_ID=mgr-2"});
  app.forget();
  auto run = home.run({"artifact", "data", "create", "a1", "--stdin"}, {"QUILLMORET_SOCKET_PATH=" + app.socket()},
                      "{\"k\": 1}");
  ASSERT_EQ(run.status, 0) << run.err;
  // The input is JSON, yet it must arrive as a string and not as a parsed object; comparing with a
  // string fails if the script decodes it.
  EXPECT_EQ(app.calls()[0]["params"]["value"], "{\"k\": 1}");
  run = home.run({"artifact", "list"}, {"QUILLMORET_SOCKET_PATH=" + app.socket()});
  // The table has a fixed set and order of columns, whatever order the reply uses. The reply's
  // "extra" member is not shown, and members it lacks still keep their heading and a blank, padded
  // cell.
  EXPECT_EQ(run.out,
            "id  title  kind  version  location  open_threads  updated_at\n"
            "a1  Plan   page  2                                          \n");
  run = home.run({"artifact"});
  EXPECT_EQ(run.out.rfind("usage: dev artifact <subcommand> [options]", 0), 0u);
  // Free words are not joined where a single id is expected, so "get a b" is refused with advice
  // to quote. The data word needs an operation named, unlike comments, which falls back to list.
  check_refusals(home, app,
                 {
                     {{"artifact", "get", "a", "b"}, 2,
                      "error: dev artifact get takes 1 positional argument(s); quote paths and titles with spaces\n"},
                     {{"artifact", "fly"}, 2, "error: unknown artifact command: fly\ntry: dev artifact help\n"},
                     {{"artifact", "data"}, 2,
                      "error: dev artifact data needs an operation: collections, list, get, create, put, patch or delete\n"},
                     {{"artifact", "get", "a", "--stdin"}, 2, "error: --stdin is not accepted by dev artifact get\n"},
                     {{"artifact", "get", "a", "--title"}, 2, "error: --title needs a value\n"},
                 });
}

TEST(SystemScriptFamilies, RenderWritesThePngWhereAsked) {
  ScriptHome home;
  // "PNG" in Base64, and a result that names a file instead.
  const std::string image = home.file("cache.png");
  write_text(image, "cached-bytes");
  // Four replies for the four render runs below, used in order. Adding, removing or moving a run
  // shifts which reply the later ones get.
  FakeApp& app = home.app("a", json_text(R"({"artifact.render": [
      {"result": {"png_base64": "UE5H", "width": 640, "height": 480, "image": "/app/tmp.png", "errors": ["boom"]}},
      {"result": {"image": ")" + image + R"("}},
      {"result": {"png_base64": "UE5H", "width": 10}},
      {"result": {"png_base64": "UE5H", "width": 1, "height": 2}}]})"));
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + app.socket()};
  auto run = home.run({"artifact", "render", "a1", "--out", "shots/shot.png"}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string out = home.file("shots/shot.png");
  // The first reply carries both the encoded image and a file name. Finding "PNG" here shows that
  // the encoded bytes win; the named file is used when they are absent, as in the second run. The
  // relative --out is resolved against the folder the script runs in.
  EXPECT_EQ(slurp(out), "PNG");
  EXPECT_EQ(run.out, out + "\n640x480 px\n");
  // Errors from the rendered page are passed on as notes on stderr; the image is still written and
  // the status stays 0.
  EXPECT_EQ(run.err, "page error: boom\n");
  // The output path is the script's own business: it writes the file itself, so the app must not
  // be sent the path.
  EXPECT_FALSE(app.calls()[0]["params"].contains("out"));
  run = home.run({"artifact", "render", "a1", "--out=" + home.file("copy.png")}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(slurp(home.file("copy.png")), "cached-bytes");
  // The second reply gives no width or height, so each prints as "?" and the command still
  // succeeds.
  EXPECT_EQ(run.out, home.file("copy.png") + "\n?x? px\n");
  // A folder it cannot create: the error, status 1.
  write_text(home.file("plain"), "");
  // "plain" is an ordinary file, so no folder of that name can be made. The failure comes after
  // the app has answered, hence status 1 and not the 2 used for wrong words. Only the start of the
  // message is compared, as the reason after it comes from the system.
  run = home.run({"artifact", "render", "a1", "--out", home.file("plain/x.png")}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err.rfind("error: cannot write " + home.file("plain/x.png") + ": ", 0), 0u) << run.err;
  run = home.run({"--json", "artifact", "render", "a1"}, env);
  // The encoded image is left out of the raw output, so the reply's two sizes are all that
  // remains.
  EXPECT_EQ(run.out, "{\n  \"height\": 2,\n  \"width\": 1\n}\n");
}

TEST(SystemScriptFamilies, Spaces) {
  ScriptHome home;
  FakeApp& app = home.app("a", json_text(R"({"space.record.list": [{"result": {"records": [
      {"text": "write docs", "id": "r1", "done": false}]}}]})"));
  const std::string definition = home.file("space.json");
  write_text(definition, "{\"title\": \"Release\"}\n");
  // On update, --json takes a value and fills "definition", unlike the --json that asks for raw
  // results; --file fills the same member with the file's text, unparsed. "done" and "undo" are
  // record updates that differ in the boolean sent, and their free words go to "match" to find a
  // record, whereas "add" sends them as "text". A bare --done means true, and "--done false" is
  // read as a value.
  check_rows(home, app,
             {
                 {{"space", "list", "--archived"}, "space.list", {{"archived", true}}},
                 {{"spaces", "create", "Release", "train", "--no-pin", "--file", definition}, "space.create",
                  {{"title", "Release train"}, {"pinned", false}, {"definition", "{\"title\": \"Release\"}\n"}}},
                 {{"space", "update", "Release", "--json", "{}", "--label", "more tiles"}, "space.update",
                  {{"space", "Release"}, {"definition", "{}"}, {"label", "more tiles"}}},
                 {{"space", "open", "Release"}, "space.open", {{"space", "Release"}, {"focus", true}}},
                 {{"space", "unarchive", "Release"}, "space.archive", {{"undo", true}}},
                 {{"space", "delete", "Release"}, "space.delete", {{"space", "Release"}}, 900},
                 {{"space", "page", "add", "Release", "--type", "tiles"}, "space.page.add",
                  {{"space", "Release"}, {"type", "tiles"}}},
                 {{"space", "tiles", "rm", "Release", "--tile", "ci"}, "space.tile.remove", {{"tile", "ci"}}},
                 {{"space", "record", "add", "Sprint", "write", "the", "docs", "--tile", "Checklist", "--done"},
                  "space.record.add", {{"space", "Sprint"}, {"text", "write the docs"}, {"done", true}}},
                 {{"space", "record", "done", "Sprint", "--tile", "Checklist", "write", "docs"}, "space.record.update",
                  {{"space", "Sprint"}, {"match", "write docs"}, {"done", true}, {"tile", "Checklist"}}},
                 {{"space", "record", "undo", "Sprint", "x"}, "space.record.update", {{"done", false}}},
                 {{"space", "record", "update", "--id", "r1", "--done", "false"}, "space.record.update",
                  {{"id", "r1"}, {"done", false}}},
                 {{"space", "record", "rm", "--id=r1"}, "space.record.delete", {{"id", "r1"}}, 30},
             });
  // A record added from within a manager is marked with the fixed author "manager"; the id "m" is
  // not what is sent as author.
  check_rows(home, app, {{{"space", "record", "add", "S", "t"}, "space.record.add", {{"author", "manager"}}}},
             {"QUILLMORET_MANAGER_AGENT_ID=m"});
  app.forget();
  auto run = home.run({"space", "record", "update", "--id", "r1", "--stdin"}, {"QUILLMORET_SOCKET_PATH=" + app.socket()},
                      "new text");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(app.calls()[0]["params"]["text"], "new text");
  // A record operation has to be named: "Sprint" is taken as an unknown operation, not as a space
  // whose records should be listed.
  run = home.run({"space", "record", "Sprint"}, {"QUILLMORET_SOCKET_PATH=" + app.socket()});
  EXPECT_EQ(run.status, 2);
  run = home.run({"space", "record", "list", "Sprint"}, {"QUILLMORET_SOCKET_PATH=" + app.socket()});
  // The reply has no tile or author, so those cells are blank but padded, and the boolean is
  // printed as the word false.
  EXPECT_EQ(run.out, "id  tile  done   text        author\nr1        false  write docs        \n");
  run = home.run({"space", "help"});
  EXPECT_EQ(run.out.rfind("usage: dev space <subcommand> [options]", 0), 0u);
  EXPECT_NE(run.out.find("\nAdd --json to print raw results.\n"), std::string::npos);
  check_refusals(home, app,
                 {
                     {{"space", "page"}, 2, "error: dev space page needs add or remove\n"},
                     {{"space", "tile", "move"}, 2, "error: dev space tile needs add or remove\n"},
                     {{"space", "record", "fly"}, 2, "error: dev space record needs add, list, update or delete\n"},
                     {{"space", "fly"}, 2, "error: unknown space command: fly\ntry: dev space help\n"},
                     {{"space", "list", "x"}, 2, "error: dev space list takes no positional arguments; see dev space help\n"},
                     {{"space", "get", "x", "--title"}, 2, "error: --title needs a value\n"},
                 });
}

TEST(SystemScriptFamilies, TerminalControlAndRemoteSessions) {
  ScriptHome home;
  FakeApp& app = home.app("a");
  // A second app keeps the scripted terminal.control replies apart from the table's calls, which
  // use the same method and would otherwise use them up. The three replies serve split, ls and
  // list below, in that order.
  FakeApp& printers = home.app("p", json_text(R"({"terminal.control": [
      {"result": {"terminal_id": "ABC-1"}},
      {"result": {"terminals": ["t1", "t2"]}},
      {"error": {"message": "No window", "code": 3}}],
    "remote.session.list": [{"result": {"remote_sessions": [{"id": "s1", "pid": 4}]}}]})"), "", "/x", false);
  // A new tab defaults to horizontal and unfocused, and takes the calling terminal and worktree
  // from the environment. An explicit --cwd keeps the caller's worktree out. Options may precede
  // the verb, as in "--focus vsplit", and "--" lets "-la" belong to the command. Here --json is
  // also passed on to the app as "_json". Closing all orphans and killing one session are separate
  // methods.
  check_rows(home, app,
             {
                 {{"newtab", "npm", "run", "dev"}, "terminal.control",
                  {{"action", "new_tab"}, {"command", "npm run dev"}, {"direction", "horizontal"}, {"focus", false},
                   {"terminal_id", "t-1"}, {"worktree_path", "/srv/w"}},
                  60},
                 {{"newtab", "--", "ls", "-la"}, "terminal.control", {{"command", "ls -la"}}},
                 {{"--focus", "vsplit", "-s", "t-2", "--worktree-path", "/srv"}, "terminal.control",
                  {{"action", "split"}, {"direction", "vertical"}, {"focus", true}, {"target_terminal_id", "t-2"},
                   {"target_worktree_path", "/srv"}}},
                 {{"session", "focus", "t-3"}, "terminal.control", {{"action", "focus"}, {"target_terminal_id", "t-3"}}},
                 {{"resume", "--session=t-4", "--json"}, "terminal.control",
                  {{"action", "resume"}, {"target_terminal_id", "t-4"}, {"_json", true}}},
                 {{"--cwd", "/", "tab", "new", "-p", "x"}, "terminal.control", {{"cwd", "/"}, {"worktree_path", nullptr}}},
                 {{"remote"}, "remote.session.list", {{"orphans", false}}},
                 {{"remote", "sessions", "ls", "--orphans", "--repo", "/"}, "remote.session.list",
                  {{"orphans", true}, {"repo_url", "/"}}},
                 {{"remote", "sessions", "close", "--orphans"}, "remote.session.close_all", {{"orphans", true}}},
                 {{"remote", "kill", "s-9"}, "remote.session.close", {{"session_id", "s-9"}}},
             },
             {"QUILLMORET_TERMINAL_ID=t-1", "QUILLMORET_WORKTREE_PATH=/srv/w"});
  // New panes get a fresh id; the printers of session split and list.
  const std::vector<std::string> env = {"QUILLMORET_SOCKET_PATH=" + printers.socket()};
  auto run = home.run({"session", "split", "output", "-v"}, env);
  // The id is printed in lower case although the reply says "ABC-1".
  EXPECT_EQ(run.out, "Created new pane: abc-1\n");
  const Json sent = printers.calls()[0]["params"];
  EXPECT_EQ(sent["action"], "split");
  EXPECT_EQ(sent["direction"], "vertical");
  // The id differs on every run, so only its form can be checked.
  EXPECT_TRUE(is_valid_uuid(sent["new_terminal_id"].get<std::string>()));
  run = home.run({"session", "ls"}, env);
  EXPECT_EQ(run.out, "t1\nt2\n");
  run = home.run({"session", "list"}, env);
  // "ls" and "list" ask the same method; the different outcome comes from the third scripted
  // reply. An error from the app always gives status 1 here, and its own code 3 is not passed on
  // as the exit status.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "error: No window\n");
  run = home.run({"remote", "sessions"}, env);
  EXPECT_EQ(run.out, "id  pid\ns1  4  \n");
  run = home.run({"split", "--help"});
  EXPECT_EQ(run.out.rfind("usage: dev newtab|split|hsplit|vsplit [options] [command]\n", 0), 0u);
  // Terminal words refuse with status 1 and remote words with status 2, a difference callers can
  // observe. Options are checked per subcommand: --orphans is accepted by "remote sessions" but
  // refused by "remote kill". A missing session id prints the usage line alone, without an
  // "error:" line.
  check_refusals(home, app,
                 {
                     {{"tab"}, 1, "error: expected dev tab new\n"},
                     {{"newtab", "--worktree"}, 1, "error: --worktree requires a value\n"},
                     {{"newtab", "--bold"}, 1, "error: unknown terminal option: --bold\n"},
                     {{"session", "grow"}, 1, "error: unknown terminal action: grow\n"},
                     {{"split", "--worktree", "a", "--worktree-path", "/b"}, 1, "error: pass one worktree selector\n"},
                     {{"remote", "fly"}, 2, "error: unknown remote subcommand: fly\ntry: dev remote --help\n"},
                     {{"remote", "sessions", "--all"}, 2, "error: unknown remote sessions flag: --all\n"},
                     {{"remote", "sessions", "close"}, 2, "error: remote sessions close currently requires --orphans\n"},
                     {{"remote", "sessions", "close", "--x"}, 2, "error: unknown remote sessions close flag: --x\n"},
                     {{"remote", "kill"}, 2, "usage: dev remote kill <session_id> [--repo <path>]\n"},
                     {{"remote", "kill", "s", "--orphans"}, 2, "error: unknown remote kill flag: --orphans\n"},
                 });
}

}  // namespace
}  // namespace qm::test
