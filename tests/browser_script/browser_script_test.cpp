// The dev-browser script run with dash: the request line each command line
// makes (seen by a capturing stand-in forwarder), its refusals, the Unix
// socket transports, answer handling with and without jq, and screenshots.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "remote_dev_cli/system_script_support.h"

namespace qm::test {
namespace {

const std::string kScript = std::string(QM_SOURCE_DIR) + "/src/remote_dev_cli/dev-browser";
const std::string kForwarder = std::string(QM_SOURCE_DIR) + "/tests/fixtures/browser_script/capture-forwarder";

std::string current_dir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

size_t slurp_dir_count(const std::string& path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++n;
    }
    ::closedir(d);
  }
  return n;
}

// A folder of links to the named programs, for a PATH that lacks the others.
std::string toolbox(const TempDir& dir, const std::vector<std::string>& tools) {
  const std::string bin = dir.file("bin");
  ::mkdir(bin.c_str(), 0700);
  for (const auto& tool : tools) {
    for (const char* folder : {"/usr/bin/", "/bin/"}) {
      const std::string target = folder + tool;
      if (::access(target.c_str(), X_OK) == 0) {
        EXPECT_EQ(::symlink(target.c_str(), (bin + "/" + tool).c_str()), 0) << tool;
        break;
      }
    }
  }
  return bin;
}

const std::vector<std::string> kBaseTools = {"awk", "sed", "cat", "rm", "mktemp", "grep", "head", "date", "base64"};

std::vector<std::string> with(std::vector<std::string> tools, const std::vector<std::string>& more) {
  tools.insert(tools.end(), more.begin(), more.end());
  return tools;
}

// The script with the capturing forwarder as its transport.
class Capture {
 public:
  Capture() { ::mkdir(tmp().c_str(), 0700); }
  void answer(const std::string& text) { write_text(dir_.file("answer"), text); }
  void status(int s) { write_text(dir_.file("status"), std::to_string(s) + "\n"); }
  std::string tmp() const { return dir_.file("tmp"); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  ProgramRun run(const std::vector<std::string>& words, const std::vector<std::string>& extra_env = {},
                 const std::string& path = "/usr/bin:/bin") {
    ::unlink(dir_.file("request").c_str());
    ::unlink(dir_.file("argv").c_str());
    std::vector<std::string> argv{"/usr/bin/dash", kScript};
    argv.insert(argv.end(), words.begin(), words.end());
    std::vector<std::string> env{"PATH=" + path, "LANG=C.UTF-8", "CAPTURE_DIR=" + dir_.path(), "TMPDIR=" + tmp(),
                                 "QUILLMORET_SOCKET_PATH=/nonexistent/app.sock",
                                 "QUILLMORET_BROWSER_RPC_TRANSPORT=" + kForwarder};
    for (const auto& e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string& v) { return v.rfind(name, 0) == 0; });
      env.push_back(e);
    }
    return run_program_once(argv, env);
  }
  bool sent() const { return exists(dir_.file("request")); }
  std::string request() const { return slurp(dir_.file("request")); }
  std::string argv() const { return slurp(dir_.file("argv")); }

 private:
  TempDir dir_{"qmbs"};
};

const std::string kOk = "{\"id\":\"1\",\"ok\":true,\"result\":{\"done\":true}}\n";

enum class Shape { full, id, context };

struct Row {
  std::vector<std::string> words;
  std::string method;
  std::string fields;  // the command's own members, as sent
  Shape shape = Shape::full;
};

TEST(DevBrowserScript, EveryCommandSendsItsMethodAndFieldsInOrder) {
  Capture c;
  c.answer(kOk);
  const std::vector<Row> rows = {
      {{"session"}, "browser.session.list", ""},
      {{"session", "list"}, "browser.session.list", ""},
      {{"session", "start", "https://a.test"}, "browser.session.start", R"(,"url":"https://a.test")"},
      {{"session", "restore", "s1"}, "browser.session.restore", R"(,"session_id":"s1")"},
      {{"session", "stop", "s1"}, "browser.session.stop", R"(,"session_id":"s1")"},
      {{"session", "forget", "s1"}, "browser.session.forget", R"(,"session_id":"s1")"},
      {{"runtime"}, "browser.runtime.status", ""},
      {{"runtime", "status"}, "browser.runtime.status", ""},
      {{"runtime", "install"}, "browser.runtime.install", ""},
      {{"snapshot"}, "browser.snapshot", ""},
      {{"screenshot", "--raw"}, "browser.screenshot", ""},
      {{"highlight", "#h"}, "browser.highlight", R"(,"selector":"#h")"},
      {{"click", "#b"}, "browser.click", R"(,"selector":"#b")"},
      {{"dblclick", "#b"}, "browser.dblclick", R"(,"selector":"#b")"},
      {{"hover", "#b"}, "browser.hover", R"(,"selector":"#b")"},
      {{"focus", "#b"}, "browser.focus", R"(,"selector":"#b")"},
      {{"check", "#b"}, "browser.check", R"(,"selector":"#b")"},
      {{"uncheck", "#b"}, "browser.uncheck", R"(,"selector":"#b")"},
      {{"scroll_into_view", "@e2"}, "browser.scroll_into_view", R"(,"selector":"@e2")"},
      {{"fill", "#f", "v"}, "browser.fill", R"(,"selector":"#f","value":"v")"},
      {{"select", "#s", "two"}, "browser.select", R"(,"selector":"#s","value":"two")"},
      {{"type", "#f", "hi"}, "browser.type", R"(,"selector":"#f","text":"hi")"},
      {{"press", "#f", "Enter"}, "browser.press", R"(,"selector":"#f","key":"Enter")"},
      {{"keydown", "#f", "Shift"}, "browser.keydown", R"(,"selector":"#f","key":"Shift")"},
      {{"keyup", "#f", "Shift"}, "browser.keyup", R"(,"selector":"#f","key":"Shift")"},
      {{"scroll", "0", "-250.5"}, "browser.scroll", R"(,"x":0,"y":-250.5)"},
      {{"scroll", "10", "20", "#list"}, "browser.scroll", R"(,"x":10,"y":20,"selector":"#list")"},
      {{"eval", "1 + 1"}, "browser.eval", R"(,"script":"1 + 1")"},
      {{"navigate", "https://b.test"}, "browser.navigate", R"(,"url":"https://b.test")"},
      {{"back"}, "browser.back", ""},
      {{"forward"}, "browser.forward", ""},
      {{"reload"}, "browser.reload", ""},
      {{"wait", "selector", "#x", "--timeout", "500"}, "browser.wait",
       R"(,"type":"selector","selector":"#x","timeout":500)"},
      {{"wait", "text", "Hello"}, "browser.wait", R"(,"type":"text","text":"Hello")"},
      {{"wait", "url", "*/done"}, "browser.wait", R"(,"type":"url","pattern":"*/done")"},
      {{"wait", "load", "--timeout", "1000"}, "browser.wait", R"(,"type":"load","timeout":1000)"},
      {{"get", "url"}, "browser.get.url", ""},
      {{"get", "title"}, "browser.get.title", ""},
      {{"get", "text"}, "browser.get.text", ""},
      {{"get", "text", "h1"}, "browser.get.text", R"(,"selector":"h1")"},
      {{"get", "html", "main"}, "browser.get.html", R"(,"selector":"main")"},
      {{"get", "value", "#f"}, "browser.get.value", R"(,"selector":"#f")"},
      {{"get", "count", "li"}, "browser.get.count", R"(,"selector":"li")"},
      {{"get", "box", "#f"}, "browser.get.box", R"(,"selector":"#f")"},
      {{"get", "attr", "a", "href"}, "browser.get.attr", R"(,"selector":"a","attr":"href")"},
      {{"get", "styles", "a", "color,display"}, "browser.get.styles", R"(,"selector":"a","properties":"color,display")"},
      {{"is", "visible", "#f"}, "browser.is.visible", R"(,"selector":"#f")"},
      {{"is", "enabled", "#f"}, "browser.is.enabled", R"(,"selector":"#f")"},
      {{"is", "checked", "#f"}, "browser.is.checked", R"(,"selector":"#f")"},
      {{"focus_webview"}, "browser.focus_webview", ""},
      {{"is_webview_focused"}, "browser.is_webview_focused", ""},
      {{"console", "list"}, "browser.console.list", ""},
      {{"console", "errors"}, "browser.console.errors", ""},
      {{"console", "clear"}, "browser.console.clear", ""},
      {{"errors", "list"}, "browser.errors.list", ""},
      {{"find", "role", "button"}, "browser.find.role", R"(,"role":"button")"},
      {{"find", "text", "Buy"}, "browser.find.text", R"(,"text":"Buy")"},
      {{"find", "label", "Name"}, "browser.find.label", R"(,"label":"Name")"},
      {{"find", "placeholder", "Search"}, "browser.find.placeholder", R"(,"placeholder":"Search")"},
      {{"find", "testid", "t1"}, "browser.find.testid", R"(,"testid":"t1")"},
      {{"find", "alt", "logo"}, "browser.find.alt", R"(,"alt":"logo")"},
      {{"find", "title", "Home"}, "browser.find.title", R"(,"title":"Home")"},
      {{"find", "first", "li"}, "browser.find.first", R"(,"selector":"li")"},
      {{"find", "last", "li"}, "browser.find.last", R"(,"selector":"li")"},
      {{"find", "nth", "li", "2"}, "browser.find.nth", R"(,"selector":"li","index":2)"},
      {{"open", "https://a.test"}, "browser.open", R"(,"url":"https://a.test")"},
      {{"open", "https://a.test", "--engine", "chromium", "--profile", "p1"}, "browser.open",
       R"(,"url":"https://a.test","engine":"chromium","profile":"p1")"},
      {{"open", "--url", "https://a.test", "engine=webkit", "profile=p2"}, "browser.open",
       R"(,"url":"https://a.test","engine":"webkit","profile":"p2")"},
      {{"open", "url=https://a.test", "--engine=chromium", "--profile=p3"}, "browser.open",
       R"(,"url":"https://a.test","engine":"chromium","profile":"p3")"},
      {{"open_split", "--url=https://a.test"}, "browser.open_split", R"(,"url":"https://a.test")"},
      {{"close"}, "browser.close", ""},
      {{"close", "b1"}, "browser.close", R"(,"browser_id":"b1")", Shape::id},
      {{"list"}, "browser.list", "", Shape::context},
      {{"tabs"}, "browser.list", "", Shape::context},
      {{"focus_tab", "b1"}, "browser.focus_tab", R"(,"browser_id":"b1")", Shape::id},
      {{"tab"}, "browser.tab.list", "", Shape::context},
      {{"tab", "list"}, "browser.tab.list", "", Shape::context},
      {{"tab", "new"}, "browser.tab.new", R"(,"url":"about:blank")"},
      {{"tab", "new", "--engine", "webkit"}, "browser.tab.new", R"(,"url":"about:blank","engine":"webkit")"},
      {{"tab", "new", "https://a.test", "--profile", "p"}, "browser.tab.new", R"(,"url":"https://a.test","profile":"p")"},
      {{"tab", "switch", "b2"}, "browser.tab.switch", R"(,"browser_id":"b2")", Shape::id},
      {{"tab", "b3"}, "browser.tab.switch", R"(,"browser_id":"b3")", Shape::id},
      {{"tab", "close"}, "browser.tab.close", ""},
      {{"tab", "close", "b4"}, "browser.tab.close", R"(,"browser_id":"b4")", Shape::id},
      {{"engine"}, "browser.engine.get", ""},
      {{"engine", "get"}, "browser.engine.get", ""},
      {{"engine", "use", "webkit"}, "browser.engine.use", R"(,"engine":"webkit")"},
      {{"profile", "list"}, "browser.profile.list", "", Shape::context},
      {{"profile", "use", "work"}, "browser.profile.use", R"(,"profile":"work")"},
      {{"dialog", "accept"}, "browser.dialog.accept", ""},
      {{"dialog", "accept", "yes"}, "browser.dialog.accept", R"(,"prompt_text":"yes")"},
      {{"dialog", "dismiss"}, "browser.dialog.dismiss", ""},
      {{"cookies", "get"}, "browser.cookies.get", ""},
      {{"cookies", "get", "--name", "n", "--domain", "a.test"}, "browser.cookies.get",
       R"(,"name":"n","domain":"a.test")"},
      {{"cookies", "clear", "--domain", "a.test"}, "browser.cookies.clear", R"(,"domain":"a.test")"},
      {{"cookies", "set", "n", "v", "--domain", "a.test", "--path", "/"}, "browser.cookies.set",
       R"(,"name":"n","value":"v","domain":"a.test","path":"/")"},
      {{"storage", "get", "local"}, "browser.storage.get", R"(,"type":"local")"},
      {{"storage", "get", "session", "k"}, "browser.storage.get", R"(,"type":"session","key":"k")"},
      {{"storage", "clear", "local", "k"}, "browser.storage.clear", R"(,"type":"local","key":"k")"},
      {{"storage", "set", "local", "k", "v"}, "browser.storage.set", R"(,"type":"local","key":"k","value":"v")"},
      {{"state", "save", "/tmp/s.json"}, "browser.state.save", R"(,"path":"/tmp/s.json")"},
      {{"state", "load", "/tmp/s.json"}, "browser.state.load", R"(,"path":"/tmp/s.json")"},
      {{"frame", "select", "iframe"}, "browser.frame.select", R"(,"selector":"iframe")"},
      {{"frame", "main"}, "browser.frame.main", ""},
      {{"download", "wait", "/tmp/d", "--timeout", "9000"}, "browser.download.wait",
       R"(,"path":"/tmp/d","timeout":9000)"},
      {{"addinitscript", "window.a = 1"}, "browser.addinitscript", R"(,"script":"window.a = 1")"},
      {{"addscript", "window.b = 2"}, "browser.addscript", R"(,"script":"window.b = 2")"},
      {{"addstyle", "p { color: red }"}, "browser.addstyle", R"(,"css":"p { color: red }")"},
      {{"task", "Checking out"}, "browser.task", R"(,"task":"Checking out")"},
      {{"task"}, "browser.task", R"(,"task":"I")"},
      {{"done"}, "browser.done", ""},
      {{"ping"}, "ping", ""},
      {{"identify"}, "identify", ""},
      {{"capabilities"}, "capabilities", ""},
  };
  const std::string cwd = current_dir();
  for (const auto& row : rows) {
    // The flags before the command, the operation id after it.
    std::vector<std::string> words{"--browser-id", "B", "--intent", "I"};
    words.insert(words.end(), row.words.begin(), row.words.end());
    words.insert(words.end(), {"--operation-id", "O"});
    const std::string label = ::testing::PrintToString(row.words);
    auto r = c.run(words);
    EXPECT_EQ(r.status, 0) << label << r.err;
    EXPECT_EQ(r.out, "{\n  \"done\": true\n}\n") << label;
    std::string params = "\"focus\":false,\"cwd\":\"" + cwd + "\"";
    if (row.shape == Shape::full) params += R"(,"browser_id":"B","intent":"I","operation_id":"O")";
    if (row.shape != Shape::context) params += row.fields;
    EXPECT_EQ(c.request(), "{\"id\":\"1\",\"method\":\"" + row.method + "\",\"params\":{" + params + "}}\n") << label;
    EXPECT_EQ(c.argv(), "browser-rpc-stdio\n") << label;
  }
}

TEST(DevBrowserScript, ContextComesFirstInItsOrder) {
  Capture c;
  c.answer(kOk);
  const std::vector<std::string> env = {
      "QUILLMORET_CHAT_RUN_ID=chat1", "QUILLMORET_SESSION_ID=sess1",   "QUILLMORET_WORKSPACE_ID=ws1",
      "QUILLMORET_TERMINAL_ID=t1",    "QUILLMORET_WORKTREE_PATH=/w/t", "QUILLMORET_AGENT_PROVIDER=agent-x",
      "QUILLMORET_DEV_FOCUS=true",    "QUILLMORET_BROWSER_ID=tab9"};
  const std::string cwd = current_dir();
  ASSERT_EQ(c.run({"click", "#a"}, env).status, 0);
  EXPECT_EQ(c.request(),
            R"({"id":"1","method":"browser.click","params":{"focus":true,"chat_run_id":"chat1","workspace_id":"ws1",)"
            R"("terminal_id":"t1","worktree_path":"/w/t","agent":"agent-x","cwd":")" + cwd + R"(","browser_id":"tab9",)"
            R"("selector":"#a"}})"
            "\n");
  // The same context on the shorter road of `get url` and `get title` alone.
  ASSERT_EQ(c.run({"get", "title"}, env).status, 0);
  EXPECT_EQ(c.request(),
            R"({"id":"1","method":"browser.get.title","params":{"focus":true,"chat_run_id":"chat1","workspace_id":"ws1",)"
            R"("terminal_id":"t1","worktree_path":"/w/t","agent":"agent-x","cwd":")" + cwd + R"(","browser_id":"tab9"}})"
            "\n");
  // Without a chat run the session is the caller; empty variables are left out.
  ASSERT_EQ(c.run({"back"}, {"QUILLMORET_SESSION_ID=sess1", "QUILLMORET_WORKSPACE_ID="}).status, 0);
  EXPECT_EQ(c.request(),
            R"({"id":"1","method":"browser.back","params":{"focus":false,"caller_session_id":"sess1","cwd":")" + cwd +
                "\"}}\n");
}

TEST(DevBrowserScript, FlagsAnywhereAndTheTrailingFocusRule) {
  Capture c;
  c.answer(kOk);
  struct Case {
    std::vector<std::string> words;
    std::string params;  // after focus and cwd
    bool focus;
  };
  const std::vector<Case> cases = {
      {{"click", "#buy", "--intent", "Submitting the order"}, R"(,"intent":"Submitting the order","selector":"#buy")", false},
      {{"--intent=Early", "click", "#buy"}, R"(,"intent":"Early","selector":"#buy")", false},
      {{"click", "--operation-id=op1", "#buy"}, R"(,"operation_id":"op1","selector":"#buy")", false},
      {{"--focus", "click", "#a"}, R"(,"selector":"#a")", true},
      {{"click", "#a", "--focus"}, R"(,"selector":"#a")", true},
      // A --focus in the place of a required word is that word.
      {{"click", "--focus"}, R"(,"selector":"--focus")", false},
      {{"fill", "--focus", "x"}, R"(,"selector":"--focus","value":"x")", false},
      {{"fill", "a", "--focus"}, R"(,"selector":"a","value":"--focus")", false},
      {{"fill", "a", "b", "--focus"}, R"(,"selector":"a","value":"b")", true},
      {{"tab", "switch", "--focus"}, R"(,"browser_id":"--focus")", false},
      {{"get", "url", "--focus"}, "", true},
      {{"tab", "new", "--focus"}, R"(,"url":"about:blank")", true},
      {{"open", "u", "--focus", "--engine", "webkit"}, R"(,"url":"u","engine":"webkit")", true},
  };
  for (const auto& cs : cases) {
    const std::string label = ::testing::PrintToString(cs.words);
    auto r = c.run(cs.words);
    ASSERT_EQ(r.status, 0) << label << r.err;
    const std::string focus = cs.focus ? "true" : "false";
    EXPECT_NE(c.request().find("\"params\":{\"focus\":" + focus + ",\"cwd\":\"" + current_dir() + "\"" + cs.params + "}}"),
              std::string::npos)
        << label << c.request();
  }
}

TEST(DevBrowserScript, TextValuesAreEscapedSoTheyParseBackUnchanged) {
  Capture c;
  c.answer(kOk);
  const std::string nasty = "a\\b\"c\td\ne\x01" "f\x1f" "g\x7f" "h\",\"url\":\"evil";
  auto r = c.run({"type", nasty, "é ✓"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto parsed = parse_json_strict(c.request());
  ASSERT_TRUE(parsed) << c.request();
  const Json& params = (*parsed)["params"];
  EXPECT_EQ(params["selector"], "a\\b\"c\td e\x01" "f\x1f" "g\x7f" "h\",\"url\":\"evil");
  EXPECT_EQ(params["text"], "é ✓");
  EXPECT_FALSE(params.contains("url"));
  EXPECT_NE(c.request().find(R"(\t)"), std::string::npos);
  // A selector holding a newline goes with a blank in its place.
  ASSERT_EQ(c.run({"click", "line1\nline2"}).status, 0);
  EXPECT_EQ((*parse_json_strict(c.request()))["params"]["selector"], "line1 line2");
}

TEST(DevBrowserScript, RefusalsSendNothing) {
  Capture c;
  c.answer(kOk);
  struct Case {
    std::vector<std::string> words;
    std::string message;
    std::vector<std::string> env = {};
  };
  const std::vector<Case> cases = {
      {{"scroll", "1x", "2"}, "x must be a number (got '1x')"},
      {{"scroll", "1", "2.5.1"}, "y must be a number (got '2.5.1')"},
      {{"scroll", "1", "$(id)"}, "y must be a number (got '$(id)')"},
      {{"scroll", "1", "2,\"z\":3"}, "y must be a number (got '2,\"z\":3')"},
      {{"wait", "load", "--timeout", "-"}, "timeout must be a number (got '-')"},
      {{"wait", "load", "--timeout", ".5"}, "timeout must be a number (got '.5')"},
      {{"find", "nth", "li", "1e3"}, "index must be a number (got '1e3')"},
      {{"back"}, "QUILLMORET_DEV_FOCUS must be true or false", {"QUILLMORET_DEV_FOCUS=true,\"x\":1"}},
      {{"back"}, "QUILLMORET_SOCKET_PATH is not set.", {"QUILLMORET_SOCKET_PATH="}},
      {{"back"}, "Remote browser transport is not executable.", {"QUILLMORET_BROWSER_RPC_TRANSPORT=" + c.file("answer")}},
      // `get url` and `get title` alone take a shorter road through the script.
      {{"get", "url"}, "QUILLMORET_DEV_FOCUS must be true or false", {"QUILLMORET_DEV_FOCUS=1"}},
      {{"get", "title"}, "QUILLMORET_SOCKET_PATH is not set.", {"QUILLMORET_SOCKET_PATH="}},
      {{"get", "url"}, "Remote browser transport is not executable.", {"QUILLMORET_BROWSER_RPC_TRANSPORT=" + c.file("answer")}},
      {{"--intent"}, "--intent requires an argument"},
      {{"back", "--operation-id"}, "--operation-id requires an argument"},
      {{"--browser-id"}, "--browser-id requires an argument"},
      {{"--bogus", "back"}, "Unknown flag: --bogus (try --help)"},
      {{"nope"}, "unknown subcommand: nope (try 'dev browser --help')"},
  };
  for (const auto& cs : cases) {
    const std::string label = ::testing::PrintToString(cs.words);
    auto r = c.run(cs.words, cs.env);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, "dev browser: error: " + cs.message + "\n") << label;
    EXPECT_EQ(r.out, "") << label;
    EXPECT_FALSE(c.sent()) << label;
  }
  // Negative and decimal numbers are numbers.
  ASSERT_EQ(c.run({"scroll", "-3", "4.25"}).status, 0);
}

TEST(DevBrowserScript, MissingAndUnknownWords) {
  Capture c;
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"session", "start"}, "session start: requires <url>"},
      {{"session", "stop"}, "session stop: requires <session-id>"},
      {{"session", "forget"}, "session forget: requires <session-id>"},
      {{"session", "wipe"}, "session: expected list, start, restore, stop, or forget"},
      {{"runtime", "upgrade"}, "runtime: expected status or install"},
      {{"highlight"}, "highlight: requires <selector_or_ref>"},
      {{"dblclick"}, "dblclick: requires <selector_or_ref>"},
      {{"fill", "a"}, "fill: requires <selector_or_ref> <value>"},
      {{"select"}, "select: requires <selector_or_ref> <value>"},
      {{"type", "a"}, "type: requires <selector_or_ref> <text>"},
      {{"press", "a"}, "press: requires <selector_or_ref> <key>"},
      {{"keyup"}, "keyup: requires <selector_or_ref> <key>"},
      {{"scroll", "1"}, "scroll: requires <x> <y> [selector_or_ref]"},
      {{"eval"}, "eval: requires <javascript>"},
      {{"navigate"}, "navigate: requires <url>"},
      {{"wait"}, "wait: requires subcommand (selector, text, url, load)"},
      {{"wait", "forever"}, "wait: unknown subcommand: forever"},
      {{"wait", "selector"}, "wait selector: requires <selector_or_ref>"},
      {{"wait", "load", "--timeout"}, "wait load: --timeout requires <ms>"},
      {{"get"}, "get: requires subcommand"},
      {{"get", "colour"}, "get: unknown property: colour"},
      {{"get", "attr", "a"}, "get attr: requires <selector_or_ref> <name>"},
      {{"is", "visible"}, "is: requires <predicate> <selector_or_ref>"},
      {{"is", "blue", "a"}, "is: unknown predicate: blue"},
      {{"console"}, "console: requires subcommand (list, errors, clear)"},
      {{"console", "tail"}, "console: unknown subcommand: tail"},
      {{"errors"}, "errors: requires subcommand (list)"},
      {{"errors", "clear"}, "errors: unknown subcommand: clear"},
      {{"find", "role"}, "find: requires <by> <value>"},
      {{"find", "near", "x"},
       "find: unknown locator: near (expected role, text, label, placeholder, testid, alt, title, first, last, nth)"},
      {{"find", "nth", "li"}, "find nth: requires <selector> <index>"},
      {{"open"}, "open: requires <url>"},
      {{"open_split"}, "open_split: requires <url>"},
      {{"open", "--url"}, "open: --url requires a value"},
      {{"open", "u", "--engine"}, "open: --engine requires a value (chromium or webkit)"},
      {{"tab", "new", "--profile"}, "tab new: --profile requires a profile id (see 'dev browser profile list')"},
      {{"open", "u", "extra"}, "open: unknown argument: extra"},
      {{"tab", "new", "--bogus"}, "tab new: unknown argument: --bogus"},
      {{"focus_tab"}, "focus_tab: requires <browser_id>"},
      {{"tab", "switch"}, "tab switch: requires <browser_id>"},
      {{"tab", "abc", "extra"}, "tab: expected a tab id or new, list, switch, close"},
      {{"engine", "use"}, "engine use: requires <chromium|webkit|default>"},
      {{"engine", "pick"}, "engine: unknown subcommand: pick (expected get, use)"},
      {{"profile"}, "profile: requires subcommand (list, use)"},
      {{"profile", "use"}, "profile use: requires <profile_id> (see 'dev browser profile list')"},
      {{"profile", "add"}, "profile: unknown subcommand: add (expected list, use)"},
      {{"dialog"}, "dialog: requires subcommand (accept, dismiss)"},
      {{"dialog", "close"}, "dialog: unknown subcommand: close"},
      {{"cookies"}, "cookies: requires subcommand (get, set, clear)"},
      {{"cookies", "set", "n"}, "cookies set: requires <name> <value>"},
      {{"cookies", "eat"}, "cookies: unknown subcommand: eat"},
      {{"cookies", "get", "--path", "/"}, "cookies get: unknown argument: --path"},
      {{"storage", "get"}, "storage: requires subcommand and type (local|session)"},
      {{"storage", "set", "local", "k"}, "storage set: requires <local|session> <key> <value>"},
      {{"storage", "drop", "local"}, "storage: unknown subcommand: drop"},
      {{"state"}, "state: requires subcommand (save, load) and <path>"},
      {{"state", "save"}, "state: requires subcommand (save, load) and <path>"},
      {{"state", "print", "p"}, "state: unknown subcommand: print"},
      {{"frame"}, "frame: requires subcommand (select, main)"},
      {{"frame", "top"}, "frame: unknown subcommand: top"},
      {{"download"}, "download: requires subcommand (wait) and <path>"},
      {{"download", "start", "p"}, "download: unknown subcommand: start"},
      {{"addinitscript"}, "addinitscript: requires <javascript>"},
      {{"addscript"}, "addscript: requires <javascript>"},
      {{"addstyle"}, "addstyle: requires <css>"},
      {{"task"}, "task: requires <description>"},
      {{"back", "now"}, "back: unknown argument: now"},
      {{"get", "url", "now"}, "get url: unknown argument: now"},
      {{"screenshot", "--jpeg"}, "screenshot: unknown argument: --jpeg"},
  };
  for (const auto& [words, message] : cases) {
    const std::string label = ::testing::PrintToString(words);
    auto r = c.run(words);
    EXPECT_EQ(r.status, 1) << label;
    EXPECT_EQ(r.err, "dev browser: error: " + message + "\n") << label;
    EXPECT_FALSE(c.sent()) << label;
  }
}

TEST(DevBrowserScript, HelpVersionAndNoCommand) {
  Capture c;
  auto help = c.run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("dev browser - Browser automation commands\n", 0), 0u);
  for (const char* group : {"Actions:", "Wait:", "Get:", "Console / Errors:", "Find:", "Tabs:", "Engines / Profiles:",
                            "Dialogs:", "Cookies:", "Storage:", "State:", "Frames:", "Downloads:",
                            "Script / Style Injection:", "Agent Presence:", "System:", "Environment:"}) {
    EXPECT_NE(help.out.find(std::string("\n") + group + "\n"), std::string::npos) << group;
  }
  const auto examples = help.out.substr(help.out.find("Examples:\n"));
  size_t count = 0;
  for (size_t at = examples.find("\n  dev browser "); at != std::string::npos;
       at = examples.find("\n  dev browser ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 14u);
  EXPECT_EQ(c.run({"-h"}).out, help.out);
  auto version = c.run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "dev browser 1.0.0\n");
  auto none = c.run({"--focus"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, help.out);
  EXPECT_FALSE(c.sent());
}

struct AnswerCase {
  std::string answer;
  int status;
  std::string out_jq, err_jq;    // with jq
  std::string out_raw, err_raw;  // without
};

TEST(DevBrowserScript, AnswersWithAndWithoutJq) {
  Capture c;
  TempDir tools("qmbt");
  const std::string no_jq = toolbox(tools, kBaseTools);
  const std::string mentions = R"({"id":"1","ok":true,"result":{"text":"an \"error\": here","error_count":0,"n":{"error":1}}})";
  const std::string refused = R"({"id":"1","ok":false,"error":{"message":"No tab","code":-32003}})";
  const std::string plain = R"({"id":"1","ok":true})";
  const std::vector<AnswerCase> cases = {
      {mentions, 0, "{\n  \"text\": \"an \\\"error\\\": here\",\n  \"error_count\": 0,\n  \"n\": {\n    \"error\": 1\n  }\n}\n",
       "", mentions + "\n", ""},
      {refused, 1, "", "{\"message\":\"No tab\",\"code\":-32003}\n", "", refused + "\n"},
      {plain, 0, "{\n  \"id\": \"1\",\n  \"ok\": true\n}\n", "", plain + "\n", ""},
      {R"({"id":"1","error":null,"result":5})", 0, "5\n", "", "{\"id\":\"1\",\"error\":null,\"result\":5}\n", ""},
  };
  for (const auto& cs : cases) {
    c.answer(cs.answer + "\n");
    auto with_jq = c.run({"get", "text"});
    EXPECT_EQ(with_jq.status, cs.status) << cs.answer;
    EXPECT_EQ(with_jq.out, cs.out_jq) << cs.answer;
    EXPECT_EQ(with_jq.err, cs.err_jq) << cs.answer;
    auto without = c.run({"get", "text"}, {}, no_jq);
    EXPECT_EQ(without.status, cs.status) << cs.answer;
    EXPECT_EQ(without.out, cs.out_raw) << cs.answer;
    EXPECT_EQ(without.err, cs.err_raw) << cs.answer;
  }
  for (const std::string& path : {std::string("/usr/bin:/bin"), no_jq}) {
    c.answer("");
    auto empty = c.run({"back"}, {}, path);
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "dev browser: error: Empty response from server\n");
    c.status(1);
    auto failed = c.run({"back"}, {}, path);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "dev browser: error: Failed to communicate with socket at /nonexistent/app.sock\n");
    ::unlink(c.file("status").c_str());
  }
  c.answer("not json\n");
  auto garbage = c.run({"back"});
  EXPECT_EQ(garbage.status, 1);
  EXPECT_EQ(garbage.err, "dev browser: error: Invalid response from server: not json\n");
}

// A plain result (one object of unescaped printable texts, true, false, null
// and whole numbers of at most 15 digits) is printed as jq prints it, without
// starting jq; every other answer still goes to jq. A stand-in jq shows which
// road was taken, the real one what its output must be.
TEST(DevBrowserScript, PlainResultsArePrintedAsJqPrintsThem) {
  Capture c;
  TempDir tools("qmbt");
  const std::string stand_in = toolbox(tools, kBaseTools);
  write_text(stand_in + "/jq", "#!/bin/sh\necho 'jq ran'\n");
  ASSERT_EQ(::chmod((stand_in + "/jq").c_str(), 0755), 0);
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"url":"http://127.0.0.1:4000/dev-browser.html?a=1&b=<2>"})", true},
      {R"({"ok":true,"browser_id":"b-1","n":-12,"zero":0,"z":null,"f":false,"":" x "})", true},
      {R"({"count":123456789012345,"a":"}}","b":"x,y"})", true},
      {R"({"count":1234567890123456})", false},
      {R"({"v":1.5})", false},
      {R"({"v":1e5})", false},
      {R"({"v":-0})", false},
      {R"({"t":"a\"b"})", false},
      {R"({"t":"a\/b"})", false},
      {"{\"t\":\"caf\xc3\xa9\"}", false},
      {"{\"t\":\"del\x7f\"}", false},
      {R"({"a":{"b":1}})", false},
      {R"({"a":[1,2]})", false},
      {"{}", false},
      {R"("text")", false},
  };
  for (const auto& [result, plain] : cases) {
    const std::string answer = R"({"id":"1","result":)" + result + "}";
    c.answer(answer + "\n");
    const auto jq = run_program_once({"/usr/bin/jq", ".result"}, {"PATH=/usr/bin:/bin"}, answer + "\n");
    ASSERT_EQ(jq.status, 0) << answer;
    auto shown = c.run({"get", "url"});
    EXPECT_EQ(shown.status, 0) << answer;
    EXPECT_EQ(shown.out, jq.out) << answer;
    auto road = c.run({"get", "url"}, {}, stand_in);
    EXPECT_EQ(road.out, plain ? jq.out : "jq ran\n") << answer;
  }
  // Extra top-level members or a refusal are never taken for a plain result.
  for (const std::string answer : {R"({"id":"1","result":{"t":"x"},"z":{"u":"v"}})",
                                   R"({"error":{"code":-32003,"message":"No page"},"id":"1"})"}) {
    c.answer(answer + "\n");
    EXPECT_EQ(c.run({"get", "url"}, {}, stand_in).out, "jq ran\n") << answer;
  }
}

TEST(DevBrowserScript, UnixSocketTransports) {
  TempDir dir("qmbu");
  const Json script = {{"browser.get.url", Json::array({Json{{"result", {{"url", "https://a.test/"}}}}})}};
  FakeApp app(dir.path(), "app", "", script);
  Capture c;
  const std::vector<std::pair<std::string, std::vector<std::string>>> transports = {
      {"nc", {"nc"}}, {"ncat", {"ncat"}}, {"socat", {"socat"}}};
  for (const auto& [name, tools] : transports) {
    TempDir box("qmbt");
    const std::string bin = toolbox(box, with(kBaseTools, tools));
    app.forget();
    auto r = c.run({"get", "url"}, {"QUILLMORET_BROWSER_RPC_TRANSPORT=", "QUILLMORET_SOCKET_PATH=" + app.socket()}, bin);
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_EQ(r.out, "{\"id\": \"1\", \"ok\": true, \"result\": {\"url\": \"https://a.test/\"}}\n") << name;
    auto calls = app.calls();
    ASSERT_EQ(calls.size(), 1u) << name;
    EXPECT_EQ(calls[0]["method"], "browser.get.url");
    EXPECT_EQ(calls[0]["id"], "1");
    // Nothing listens on this socket.
    auto dead = c.run({"get", "url"}, {"QUILLMORET_BROWSER_RPC_TRANSPORT=", "QUILLMORET_SOCKET_PATH=" + dir.file("none")},
                      bin);
    EXPECT_EQ(dead.status, 1) << name;
    EXPECT_NE(dead.err.find("dev browser: error: Failed to communicate with socket at " + dir.file("none") + "\n"),
              std::string::npos)
        << name << dead.err;
  }
  TempDir box("qmbt");
  auto none = c.run({"get", "url"}, {"QUILLMORET_BROWSER_RPC_TRANSPORT=", "QUILLMORET_SOCKET_PATH=" + app.socket()},
                    toolbox(box, kBaseTools));
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err,
            "dev browser: error: No Unix socket transport found. Install one of: netcat (nc -U), ncat, or socat.\n");
  EXPECT_FALSE(c.sent());
}

TEST(DevBrowserScript, ScreenshotDecodes) {
  Capture c;
  TempDir tools("qmbt");
  const std::string no_jq = toolbox(tools, kBaseTools);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\x01\x02payload", 10);
  const std::string data = encode_base64(png);
  c.answer(R"({"id":"1","ok":true,"result":{"data":")" + data + R"(","format":"png"}})" "\n");
  for (const std::string& path : {std::string("/usr/bin:/bin"), no_jq}) {
    const std::string out = c.file("shot.png");
    auto r = c.run({"screenshot", "-o", out}, {}, path);
    ASSERT_EQ(r.status, 0) << path << r.err;
    EXPECT_EQ(r.out, out + "\n");
    EXPECT_EQ(slurp(out), png);
    EXPECT_EQ((*parse_json_strict(c.request()))["method"], "browser.screenshot");
    // The default output.
    auto d = c.run({"screenshot"}, {}, path);
    ASSERT_EQ(d.status, 0) << d.err;
    ASSERT_EQ(d.out.rfind("/tmp/dev-browser-screenshot-", 0), 0u) << d.out;
    const std::string made = d.out.substr(0, d.out.size() - 1);
    EXPECT_EQ(slurp(made), png);
    ::unlink(made.c_str());
    EXPECT_EQ(slurp_dir_count(c.tmp()), 0u) << "temporary files left behind";
  }
  // The default output is made by the script, never through what is already
  // there: a clock that stands still makes its name known beforehand.
  {
    TempDir box("qmbt");
    const std::string bin = toolbox(box, kBaseTools);
    const std::string epoch = std::to_string(1000000000 + ::getpid());
    ::unlink((bin + "/date").c_str());
    write_text(bin + "/date", "#!/bin/sh\necho " + epoch + "\n", 0700);
    const std::string made = "/tmp/dev-browser-screenshot-" + epoch + ".png";
    const std::string victim = c.file("victim");
    write_text(victim, "keep");
    for (bool dangling : {false, true}) {
      ::unlink(made.c_str());
      const std::string target = dangling ? c.file("absent") : victim;
      ASSERT_EQ(::symlink(target.c_str(), made.c_str()), 0);
      auto r = c.run({"screenshot"}, {}, bin);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "dev browser: error: Cannot create " + made + ": it already exists\n");
      EXPECT_EQ(slurp(victim), "keep");
      EXPECT_FALSE(exists(c.file("absent")));
    }
    ::unlink(made.c_str());
    auto r = c.run({"screenshot"}, {}, bin);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, made + "\n");
    EXPECT_EQ(slurp(made), png);
    ::unlink(made.c_str());
  }
  // --raw prints the answer like any other.
  auto raw = c.run({"screenshot", "--raw"});
  EXPECT_EQ(raw.status, 0);
  EXPECT_NE(raw.out.find(data), std::string::npos);

  const std::vector<std::pair<std::string, std::string>> bad = {
      {R"({"id":"1","ok":true,"result":{"data":"!!!not base64!!!"}})", "Failed to decode screenshot"},
      {R"({"id":"1","ok":true,"result":{}})", "Failed to decode screenshot"},
      {R"({"id":"1","ok":false,"error":{"message":"No page","code":-32003}})", "No page"},
  };
  for (const auto& [answer, message] : bad) {
    c.answer(answer + "\n");
    const std::string out = c.file("bad.png");
    auto r = c.run({"screenshot", "-o", out});
    EXPECT_EQ(r.status, 1) << answer;
    EXPECT_EQ(r.err, "dev browser: error: " + message + "\n") << answer;
    auto r2 = c.run({"screenshot", "-o", out}, {}, no_jq);
    EXPECT_EQ(r2.status, 1) << answer;
    const std::string message2 = message == "No page" ? message : message + " (install jq)";
    EXPECT_EQ(r2.err, "dev browser: error: " + message2 + "\n") << answer;
    EXPECT_EQ(slurp_dir_count(c.tmp()), 0u) << answer;
  }
  c.status(1);
  auto failed = c.run({"screenshot", "-o", c.file("x.png")});
  EXPECT_EQ(failed.err, "dev browser: error: Failed to communicate with socket\n");
  EXPECT_EQ(slurp_dir_count(c.tmp()), 0u);
}

}  // namespace
}  // namespace qm::test
