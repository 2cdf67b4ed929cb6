// Browsers through the C interface, as the host app drives them, on the
// engine double: creation and its order, the profiles' request contexts,
// the credential policy's wait, closing, and what the client answers the
// engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "chromium_bridge/bridge_host.h"
#include "platform/sha256.h"

namespace qm::chromium_bridge::test {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

// Each test starts a host process through a Bridge, which initialises the runtime and clears the
// engine's journal of the calls that took. The test then sends commands, scripts how the engine
// double answers, or plays engine events into the client, and runs the main loop with turn. Two
// records show the outcome: engine_calls for what reached the engine and events for what reached
// the host's callbacks. Reading either one empties it, so many reads here have no check and only
// mark where the next one starts.
constexpr const char* kPageEnable = "{\"id\":-1,\"method\":\"Page.enable\"}";
// The folder expected under the cache root for a NULL or an empty profile when storage is
// persistent.
constexpr const char* kDefaultIdentity =
    "profile-37a8eec1ce19687d132fe29051dca629d164e2c4958ba141d5f4133a33f0688f";
// This and the next text are compared whole, so a change of wording in the bridge has to be made
// here as well.
constexpr const char* kNoContext = "CEF could not create a persistent request context.";
constexpr const char* kNoPolicy = "Chromium profile initialized without the required credential-persistence policy.";

// lstat does not follow links, so a symbolic link reports its own mode and not its target's. The
// mask drops the file type and keeps the permission bits; a path that cannot be examined gives 0.
unsigned mode_of(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A host program with the runtime initialised: session-only storage, or
// persistent storage under the mock keychain of the smoke bundle.
class Bridge {
 public:
  // The flag has to be on the host's command line from the start, so it is chosen while the
  // members are initialised.
  explicit Bridge(bool persistent = false)
      : host_(persistent ? std::vector<std::string>{"--use-mock-keychain"} : std::vector<std::string>{}) {
    if (persistent) {
      // Done before bootstrap, so that loading, installing and initialising all happen with this
      // bundle in place.
      host_.control({{"op", "bundle"},
                     {"path", dir_.path() + "/Smoke.app"},
                     {"identifier", "ai.quillmoret.chromium.runtime-smoke"}});
    }
    host_.bootstrap();
    const Json answer = host_.send("init " + dir_.path() + "/cache");
    // Initialisation answers 1 with persistent storage and 3 with session-only storage, so a wrong
    // storage mode shows up here and not deep inside a test.
    EXPECT_EQ(answer["value"], persistent ? 1 : 3) << answer.dump();
    // Resolves links in the temporary path so that the expected paths match those in the engine's
    // calls. It must follow init, since canonical fails for a folder that does not exist.
    root_ = fs::canonical(dir_.path() + "/cache").string();
    // Drops the calls made during start-up, so a test's first look shows only its own.
    host_.control({{"op", "journal"}, {"clear", true}});
  }

  BridgeHost& host() { return host_; }
  const std::string& root() const { return root_; }
  Json send(const std::string& command) { return host_.send(command); }
  Json open(const std::string& profile, const std::string& url) { return send("open " + profile + " " + url); }
  // Runs the main loop until nothing is queued.
  void turn() { host_.control({{"op", "run"}, {"seconds", 0}}); }
  // Plays one engine callback into the client. The answer carries the handler's return value as
  // "result" and, for handlers that were given a callback object, what became of it as "callback".
  Json event(Json request) {
    request["op"] = "event";
    return host_.control(request);
  }
  // Changes how the engine double treats a named call, so it has to be sent before the command
  // that leads to that call.
  void script(Json request) {
    request["op"] = "script";
    host_.control(request);
  }
  // Reading takes the events away: a second call right after returns an empty array.
  Json events() { return send("events")["events"]; }
  // The engine calls since the last look, each in a short form.
  Calls engine_calls() {
    Calls calls;
    // Clearing in the same request makes each look start where the last one ended.
    const Json journal = host_.control({{"op", "journal"}, {"clear", true}});
    for (const Json& call : journal["calls"]) {
      const std::string name = call["call"];
      const std::string browser = call.contains("browser") ? " " + call["browser"].dump() : "";
      if (name == "CreateContext") {
        // A context in memory has an empty cache path, so its short form ends in a space, as in
        // "CreateContext 1 ".
        calls.push_back(name + " " + call["context"].dump() + " " + call["cache_path"].get<std::string>());
      } else if (name == "CreateBrowser") {
        calls.push_back(name + browser + " " + call["url"].get<std::string>() + " context " + call["context"].dump());
      } else if (name == "SendDevToolsMessage" || name == "LoadURL") {
        calls.push_back(name + browser + " " + call[name == "LoadURL" ? "url" : "message"].get<std::string>());
      } else if (name == "CloseBrowser") {
        calls.push_back(name + browser + (call["force"] == true ? " force" : " polite"));
      } else if (name == "SetAccessibilityState") {
        calls.push_back(name + browser + " " + call["state"].dump());
      } else if (name == "Continue" || name == "Cancel") {
        // Leaves just the arguments of the answer. A Cancel whose only further field is the thread
        // becomes: Cancel CefAuthCallback {"thread":"io"}.
        Json rest = call;
        for (const char* known : {"call", "callback", "browser"}) rest.erase(known);
        calls.push_back(name + " " + call["callback"].get<std::string>() + (rest.empty() ? "" : " " + rest.dump()));
      } else if (name == "CefPostTask") {
        calls.push_back(name + " " + call["threadId"].get<std::string>());
      } else if (name == "AddDevToolsMessageObserver" || name == "GoBack" || name == "GoForward" ||
                 name == "Reload" || name == "StopLoad") {
        // Calls with other names are left out of the result, so an empty list means none of the
        // kinds handled here, not that the journal was empty.
        calls.push_back(name + browser);
      }
    }
    return calls;
  }

 private:
  // Declared before the host, so it is destroyed after it and the folder outlives the process that
  // uses it.
  qm::test::TempDir dir_{"qmcb"};
  BridgeHost host_;
  std::string root_;
};

// The full state event of browser 1 on the main thread with no history. Events are compared as
// whole objects, so each field has to be present.
Json state(const std::string& url, const std::string& title, double progress, bool loading = false) {
  return Json{{"browser", 1},          {"kind", "state"},     {"main", true},        {"url", url},  {"title", title},
              {"isLoading", loading},  {"canGoBack", false},  {"canGoForward", false}, {"progress", progress}};
}

// Follows one browser through its start: the request, the wait, and what is sent once the engine
// has it.
TEST(ChromiumBrowsers, CreationStartsOnBlankThenWatchesDevToolsThenLoads) {
  Bridge bridge;
  const Json opened = bridge.open("-", "https://a.example/page");
  ASSERT_EQ(opened["value"], 1) << opened.dump();
  EXPECT_EQ(opened["error"], "");
  // The state is reported once, before creation returns, with the URL asked for.
  EXPECT_EQ(opened["events"], Json::array({state("https://a.example/page", "New Tab", 0)}));
  // The engine is asked for about:blank. The wanted URL is held back until DevTools is being
  // watched, and only the state event names it this early.
  EXPECT_EQ(bridge.engine_calls(), (Calls{"CreateContext 1 ", "CreateBrowser 1 about:blank context 1"}));
  EXPECT_EQ(bridge.send("ready 1")["value"], false);
  // The container view is there before the engine's browser is, while the browser is not yet
  // ready.
  EXPECT_EQ(bridge.send("view 1")["value"], true);
  // Messages sent before the browser exists are kept, in order.
  EXPECT_EQ(bridge.send("devtools 1 {\"id\":1,\"method\":\"Runtime.enable\"}")["value"], true);
  EXPECT_EQ(bridge.send("devtools 1 {\"id\":2,\"method\":\"Network.enable\"}")["value"], true);
  // Both messages were accepted, yet nothing has gone to the engine.
  EXPECT_EQ(bridge.engine_calls(), Calls{});

  bridge.turn();
  // The order matters: the observer goes on first, then the bridge's own Page.enable, then the
  // kept messages in the order they were sent, and the page last.
  EXPECT_EQ(bridge.engine_calls(), (Calls{"SetAccessibilityState 1 1", "AddDevToolsMessageObserver 1",
                                          std::string("SendDevToolsMessage 1 ") + kPageEnable,
                                          "SendDevToolsMessage 1 {\"id\":1,\"method\":\"Runtime.enable\"}",
                                          "SendDevToolsMessage 1 {\"id\":2,\"method\":\"Network.enable\"}",
                                          "LoadURL 1 https://a.example/page"}));
  // The length of the text without its NUL, which pins it to the compact form without spaces.
  EXPECT_EQ(std::string(kPageEnable).size(), 32u);
  EXPECT_EQ(bridge.send("ready 1")["value"], true);
  // The same state is reported a second time once the browser exists, although none of its fields
  // changed.
  EXPECT_EQ(bridge.events(), Json::array({state("https://a.example/page", "New Tab", 0)}));
  // Now messages go straight through, and the engine's come back unchanged.
  EXPECT_EQ(bridge.send("devtools 1 {\"id\":3}")["value"], true);
  // No turn is needed any more: the message is with the engine when the command returns.
  EXPECT_EQ(bridge.engine_calls(), Calls{"SendDevToolsMessage 1 {\"id\":3}"});
  EXPECT_EQ(bridge.event({{"handler", "OnDevToolsMessage"}, {"browser", 1}, {"message", "{\"id\":3,\"result\":{}}"}})
                ["result"],
            true);
  EXPECT_EQ(bridge.events(), Json::array({{{"browser", 1},
                                           {"kind", "devtools"},
                                           {"main", true},
                                           {"message", "{\"id\":3,\"result\":{}}"}}}));
}

// A URL that is not accepted does not stop the browser from being created; it stays on
// about:blank.
TEST(ChromiumBrowsers, OnlyWebAndFileUrlsLoadAtTopLevel) {
  Bridge bridge;
  struct Case {
    const char* url;  // "-" is NULL, "~" empty
    const char* shown;
    bool loads;
  };
  // Covers NULL, empty and refused schemes as well as accepted ones. The upper-case HTTPS entry
  // shows that the scheme is matched without regard to case and that the URL is passed on as
  // written. about:blank counts as not loading because the browser already starts there.
  const std::vector<Case> cases{
      {"javascript:alert(1)", "about:blank", false}, {"-", "about:blank", false},
      {"~", "about:blank", false},                   {"ftp://files.example/a", "about:blank", false},
      {"mailto:a@example.com", "about:blank", false}, {"about:blank", "about:blank", false},
      {"file:///tmp/page.html", "file:///tmp/page.html", true},
      {"data:text/html,hi", "data:text/html,hi", true},
      {"HTTPS://A.example/", "HTTPS://A.example/", true},
  };
  // Rises with each case, since each open must succeed whatever its URL.
  int number = 0;
  for (const Case& c : cases) {
    const Json opened = bridge.open("-", c.url);
    ASSERT_EQ(opened["value"], ++number) << c.url;
    EXPECT_EQ(opened["events"][0]["url"], c.shown) << c.url;
    // Drops the creation calls, so the search below sees only what the turn causes.
    bridge.engine_calls();
    bridge.turn();
    const Calls calls = bridge.engine_calls();
    const bool loaded = std::find(calls.begin(), calls.end(),
                                  "LoadURL " + std::to_string(number) + " " + c.shown) != calls.end();
    EXPECT_EQ(loaded, c.loads) << c.url;
    // Removes the state reported during the turn. Otherwise the next open would return it first,
    // and events[0] would belong to the wrong browser.
    bridge.events();
  }
  // Navigation follows the same filter, and a NULL URL is ignored.
  bridge.events();
  // A refused navigation must leave no trace: no engine call and no state event, so the URL shown
  // stays as it was.
  for (const char* refused : {"javascript:void(0)", "ftp://files.example/", "chrome://settings"}) {
    bridge.send(std::string("navigate 1 ") + refused);
  }
  bridge.send("navigate_null 1");
  EXPECT_EQ(bridge.engine_calls(), Calls{});
  EXPECT_EQ(bridge.events(), Json::array());
  bridge.send("navigate 1 blob:https://a.example/5f1c");
  EXPECT_EQ(bridge.engine_calls(), Calls{"LoadURL 1 blob:https://a.example/5f1c"});
  EXPECT_EQ(bridge.events()[0]["url"], "blob:https://a.example/5f1c");
}

// Eight engine events go in and six reports come out: an empty title and an address change in a
// subframe report nothing.
TEST(ChromiumBrowsers, StateFollowsTheEngineAndHistoryAsksIt) {
  Bridge bridge;
  bridge.open("-", "about:blank");
  bridge.turn();
  bridge.events();
  bridge.engine_calls();
  bridge.send("back 1");  // the engine has no history yet
  bridge.send("forward 1");
  EXPECT_EQ(bridge.engine_calls(), Calls{});
  bridge.event({{"handler", "OnLoadingStateChange"}, {"browser", 1}, {"isLoading", true}, {"canGoBack", true}});
  // Progress is limited to the range 0 to 1, so 1.7 is reported as 1.0 and the -0.2 that follows
  // as 0.0.
  bridge.event({{"handler", "OnLoadingProgressChange"}, {"browser", 1}, {"progress", 1.7}});
  bridge.event({{"handler", "OnLoadingProgressChange"}, {"browser", 1}, {"progress", -0.2}});
  // An empty title does not replace "New Tab", and no report is made for it.
  bridge.event({{"handler", "OnTitleChange"}, {"browser", 1}, {"title", ""}});
  bridge.event({{"handler", "OnTitleChange"}, {"browser", 1}, {"title", "Docs"}});
  // Only the main frame's address is the browser's URL, so this one is ignored.
  bridge.event({{"handler", "OnAddressChange"}, {"browser", 1}, {"url", "https://ads.example/"}, {"main_frame", false}});
  bridge.event({{"handler", "OnAddressChange"}, {"browser", 1}, {"url", "https://a.example/"}, {"main_frame", true}});
  // The end of loading sets progress to 1, though the last value the engine gave was limited to 0.
  bridge.event({{"handler", "OnLoadingStateChange"}, {"browser", 1}, {"isLoading", false}, {"canGoBack", true}});
  std::vector<std::string> seen;
  for (const Json& e : bridge.events()) {
    char progress[16];
    // Rounded to one decimal so that the expected lines below can be plain text.
    std::snprintf(progress, sizeof progress, "%.1f", e["progress"].get<double>());
    seen.push_back(e["url"].get<std::string>() + " " + e["title"].get<std::string>() + " " + progress +
                   (e["isLoading"] == true ? " loading" : "") + (e["canGoBack"] == true ? " back" : ""));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"about:blank New Tab 0.0 loading back", "about:blank New Tab 1.0 loading back",
                                            "about:blank New Tab 0.0 loading back", "about:blank Docs 0.0 loading back",
                                            "https://a.example/ Docs 0.0 loading back",
                                            "https://a.example/ Docs 1.0 back"}));
  bridge.send("back 1");
  bridge.send("forward 1");  // still no way forward
  bridge.send("reload 1");
  bridge.send("stop 1");
  // The forward command left no call, because the engine still has nothing to go forward to.
  EXPECT_EQ(bridge.engine_calls(), (Calls{"GoBack 1", "Reload 1", "StopLoad 1"}));
}

// The limit counts live browsers, while the host's numbers count successful opens. That is how
// number 33 can appear with a limit of 32.
TEST(ChromiumBrowsers, AtMostThirtyTwoLiveBrowsersAndARefusalCountsNothing) {
  Bridge bridge;
  for (int i = 1; i <= 32; ++i) ASSERT_EQ(bridge.open("-", "about:blank")["value"], i);
  bridge.turn();
  // Refused before anything was reported: the number is 0, the event list is empty, and only the
  // error text tells why.
  const Json refused = bridge.open("-", "about:blank");
  EXPECT_EQ(refused["value"], 0);
  EXPECT_EQ(refused["error"], "Chromium has reached the global live-browser limit.");
  EXPECT_EQ(refused["events"], Json::array());
  // The engine's refusal leaves the count alone too.
  bridge.send("close 7");
  bridge.turn();  // the close handshake: one slot free
  // Makes the engine itself refuse one creation, at a moment when the limit leaves room for
  // exactly one browser.
  bridge.script({{"call", "CreateBrowser"}, {"result", false}, {"times", 1}});
  const Json rejected = bridge.open("-", "about:blank");
  EXPECT_EQ(rejected["value"], 0);
  EXPECT_EQ(rejected["error"], "CEF rejected the asynchronous browser creation request.");
  EXPECT_EQ(rejected["events"], Json::array());
  // Would fail if the refused creation had kept its slot. The open after it must fail again, which
  // shows that the slot was not given back twice.
  EXPECT_EQ(bridge.open("-", "about:blank")["value"], 33);  // the freed slot, once
  EXPECT_EQ(bridge.open("-", "about:blank")["error"], "Chromium has reached the global live-browser limit.");
}

// Eight opens lead to six contexts. "work" is opened twice and shares one, as do the NULL and the
// empty profile. "private" and "private-1" get one each in memory, while "privatex" is an ordinary
// profile on disk despite its beginning.
TEST(ChromiumBrowsers, ProfilesShareOneContextAndOnePrivateFolder) {
  Bridge bridge(true);
  // A profile's folder is named after the hash of its name, not the name itself.
  const std::string work = "profile-" + qm::platform::sha256_hex("work");
  // This folder exists before its profile is first opened, with a mode that lets others read it.
  fs::create_directory(bridge.root() + "/profile-" + qm::platform::sha256_hex("open"));
  chmod((bridge.root() + "/profile-" + qm::platform::sha256_hex("open")).c_str(), 0755);
  for (const char* profile : {"work", "work", "-", "~", "private", "private-1", "privatex", "open"}) {
    ASSERT_NE(bridge.open(profile, "about:blank")["value"], 0) << profile;
  }
  // Reads the journal without clearing it, so it has to come before engine_calls, which empties
  // it.
  const auto contexts = bridge.host().calls("CreateContext");
  ASSERT_EQ(contexts.size(), 6u);
  EXPECT_EQ(contexts[0]["persist_session_cookies"], 1);  // on disk
  // Index 2 is the third context made, the one for "private".
  EXPECT_EQ(contexts[2]["persist_session_cookies"], 0);  // in memory
  EXPECT_EQ(bridge.engine_calls(),
            (Calls{"CreateContext 1 " + bridge.root() + "/" + work, "CreateBrowser 1 about:blank context 1",
                   "CreateBrowser 2 about:blank context 1",
                   std::string("CreateContext 2 ") + bridge.root() + "/" + kDefaultIdentity,
                   "CreateBrowser 3 about:blank context 2", "CreateBrowser 4 about:blank context 2",
                   "CreateContext 3 ", "CreateBrowser 5 about:blank context 3", "CreateContext 4 ",
                   "CreateBrowser 6 about:blank context 4",
                   "CreateContext 5 " + bridge.root() + "/profile-" + qm::platform::sha256_hex("privatex"),
                   "CreateBrowser 7 about:blank context 5",
                   "CreateContext 6 " + bridge.root() + "/profile-" + qm::platform::sha256_hex("open"),
                   "CreateBrowser 8 about:blank context 6"}));
  // Private profiles never touch the disk; the others are 0700, narrowed
  // from 0755 where one existed.
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(bridge.root())) {
    if (entry.path().filename().string().starts_with("profile-")) folders.push_back(entry.path().filename());
  }
  std::sort(folders.begin(), folders.end());
  // The four are "work", the default profile, "privatex" and "open". Folders for the two private
  // profiles would make it six.
  EXPECT_EQ(folders.size(), 4u);
  for (const std::string& folder : folders) EXPECT_EQ(mode_of(bridge.root() + "/" + folder), 0700u) << folder;
}

// Covers a link, a plain file, a folder its group may write to, and a folder of another user. Each
// must refuse the browser and stay as it was found.
TEST(ChromiumBrowsers, ProfileFoldersThatAreNotPrivatelyOursRefuseCreation) {
  Bridge bridge(true);
  struct Case {
    const char* profile;
    // Puts the unsuitable entry at the path where the profile's folder belongs.
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases{
      {"linked",
       [&](const std::string& path) {
         // The target is an ordinary folder made by the test itself, so the link is the only thing
         // wrong.
         fs::create_directory(bridge.root() + "/elsewhere");
         fs::create_directory_symlink(bridge.root() + "/elsewhere", path);
       }},
      {"file", [](const std::string& path) { std::ofstream(path) << "x"; }},
      {"shared",
       [](const std::string& path) {
         fs::create_directory(path);
         // Writable by the group, which is refused. The 0755 folder in the test above, which only
         // its owner can write to, is accepted and narrowed.
         chmod(path.c_str(), 0775);
       }},
      {"theirs",
       [](const std::string& path) {
         fs::create_directory(path);
         chmod(path.c_str(), 0700);
         // Mode 0700 is what the bridge wants, so the foreign owner is the only reason left to
         // refuse.
         if (geteuid() == 0) EXPECT_EQ(chown(path.c_str(), 12345, 12345), 0);
       }},
  };
  for (const Case& c : cases) {
    if (std::string(c.profile) == "theirs" && geteuid() != 0) continue;  // needs root to make
    const std::string path = bridge.root() + "/profile-" + qm::platform::sha256_hex(c.profile);
    c.make(path);
    // Taken before the open, to show afterwards that a refusal does not adjust the mode. For the
    // link it is the link's own mode.
    const unsigned before = mode_of(path);
    const Json opened = bridge.open(c.profile, "about:blank");
    EXPECT_EQ(opened["value"], 0) << c.profile;
    EXPECT_EQ(opened["error"], kNoContext) << c.profile;
    EXPECT_EQ(opened["events"], Json::array()) << c.profile;
    EXPECT_EQ(mode_of(path), before) << c.profile;  // left as it was
  }
  // The refusals come before the engine is involved: it is asked for neither a context nor a
  // browser.
  EXPECT_EQ(bridge.engine_calls(), Calls{});
  // A refused profile is tried afresh next time.
  fs::remove(bridge.root() + "/profile-" + qm::platform::sha256_hex("file"));
  // With the file out of the way the same name works, so the failure was not remembered. The
  // number is 1 because refused opens use up none.
  EXPECT_EQ(bridge.open("file", "about:blank")["value"], 1);
}

// Even a named profile gets an empty cache path here, and no profile folder appears under the
// root.
TEST(ChromiumBrowsers, SessionOnlyStorageKeepsEveryProfileInMemory) {
  Bridge bridge;
  bridge.open("work", "about:blank");
  EXPECT_EQ(bridge.engine_calls(), (Calls{"CreateContext 1 ", "CreateBrowser 1 about:blank context 1"}));
  for (const auto& entry : fs::directory_iterator(bridge.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("profile-")) << entry.path();
  }
}

// A browser may go on only when two things have happened, its creation by the engine and the
// set-up of its profile's context. The blocks below deliver them in both orders.
TEST(ChromiumBrowsers, ABrowserWaitsForItsProfilesCredentialPolicy) {
  // The context reports after the browser exists: both browsers of the
  // profile wait, loading nothing, then go on together.
  {
    Bridge bridge;
    // Holds back the engine's report that the context is ready, so the test can send it itself
    // later.
    bridge.script({{"call", "CreateContext"}, {"deliver", false}, {"times", 1}});
    bridge.open("work", "https://a.example/");
    bridge.open("work", "https://b.example/");
    bridge.turn();
    // Drops the creation calls. The accessibility call belongs to that stage, which is why the
    // list further down does not have it.
    bridge.engine_calls();
    EXPECT_EQ(bridge.send("ready 1")["value"], false);
    EXPECT_EQ(bridge.send("devtools 1 {\"id\":1}")["value"], true);  // queued meanwhile
    EXPECT_EQ(bridge.engine_calls(), Calls{});
    bridge.event({{"handler", "OnRequestContextInitialized"}, {"context", 1}});
    // All of this happens within the event itself, without another turn. Each browser finishes its
    // own sequence before the next one starts, in the order they were opened.
    EXPECT_EQ(bridge.engine_calls(),
              (Calls{"AddDevToolsMessageObserver 1", std::string("SendDevToolsMessage 1 ") + kPageEnable,
                     "SendDevToolsMessage 1 {\"id\":1}", "LoadURL 1 https://a.example/", "AddDevToolsMessageObserver 2",
                     std::string("SendDevToolsMessage 2 ") + kPageEnable, "LoadURL 2 https://b.example/"}));
    EXPECT_EQ(bridge.send("ready 1")["value"], true);
    EXPECT_EQ(bridge.send("ready 2")["value"], true);
  }
  // The context reports first, the browser later.
  {
    Bridge bridge;
    // Now the browser's creation is held back, and the context reports during the turn.
    bridge.script({{"call", "CreateBrowser"}, {"deliver", false}, {"times", 1}});
    bridge.open("-", "https://a.example/");
    bridge.turn();
    bridge.engine_calls();
    bridge.event({{"handler", "OnAfterCreated"}, {"browser", 1}});
    // The accessibility call is made when the browser arrives. Since the context is already set
    // up, the rest follows in the same event.
    EXPECT_EQ(bridge.engine_calls(), (Calls{"SetAccessibilityState 1 1", "AddDevToolsMessageObserver 1",
                                            std::string("SendDevToolsMessage 1 ") + kPageEnable,
                                            "LoadURL 1 https://a.example/"}));
    EXPECT_EQ(bridge.send("ready 1")["value"], true);
  }
}

// The same two orders as above, but the engine does not let the preference be set. Whichever
// report comes last, the error is recorded and the browser is closed without loading its page.
TEST(ChromiumBrowsers, AProfileWithoutTheCredentialPolicyGetsItsBrowsersClosed) {
  for (const bool context_first : {true, false}) {
    Bridge bridge;
    bridge.script({{"call", "CanSetPreference"}, {"result", false}});
    // Holds back the half that is to come second: the browser when the context goes first, and the
    // context otherwise.
    bridge.script({{"call", context_first ? "CreateBrowser" : "CreateContext"}, {"deliver", false}, {"times", 1}});
    ASSERT_EQ(bridge.open("-", "https://a.example/")["value"], 1);
    bridge.turn();
    bridge.engine_calls();
    if (context_first) {
      bridge.event({{"handler", "OnAfterCreated"}, {"browser", 1}});
    } else {
      EXPECT_EQ(bridge.send("ready 1")["value"], false);
      bridge.event({{"handler", "OnRequestContextInitialized"}, {"context", 1}});
    }
    EXPECT_EQ(bridge.send("lasterror")["value"], kNoPolicy) << context_first;
    bridge.turn();  // the posted close, then the close handshake
    const Calls calls = bridge.engine_calls();
    // Exactly one forced close: the failure must not ask twice.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "CloseBrowser 1 force"), 1) << context_first;
    // The page asked for must not be requested at any point, not even before the close.
    for (const std::string& call : calls) EXPECT_FALSE(call.starts_with("LoadURL")) << call;
    EXPECT_EQ(bridge.send("ready 1")["value"], false);
    // The close callback lowered the live count: nothing holds shutdown back.
    bridge.send("release 1");
    bridge.turn();
    EXPECT_EQ(bridge.send("shutdown")["value"], true) << context_first;
  }
}

// Closing cuts the host off at once, even while the engine still has the browser and goes on
// sending events for it.
TEST(ChromiumBrowsers, AfterCloseNothingReachesTheHostThoughTheEngineStillDelivers) {
  Bridge bridge;
  bridge.open("-", "https://a.example/");
  bridge.turn();
  bridge.events();
  bridge.engine_calls();
  // The engine is asked to close but does not finish, which leaves a browser that can still
  // deliver events.
  bridge.script({{"call", "CloseBrowser"}, {"closes", false}, {"times", 1}});
  bridge.send("close 1");
  EXPECT_EQ(bridge.engine_calls(), (Calls{"StopLoad 1", "CloseBrowser 1 force"}));
  for (const Json& e : {Json{{"handler", "OnTitleChange"}, {"title", "Late"}},
                        Json{{"handler", "OnLoadingProgressChange"}, {"progress", 0.5}},
                        Json{{"handler", "OnAddressChange"}, {"url", "https://b.example/"}, {"main_frame", true}},
                        Json{{"handler", "OnLoadingStateChange"}, {"isLoading", false}},
                        Json{{"handler", "OnDevToolsMessage"}, {"message", "{\"method\":\"Page.loadEventFired\"}"}}}) {
    Json request = e;
    request["browser"] = 1;
    // No error in the answer means the event was accepted for the browser; the check that nothing
    // came of it follows below.
    EXPECT_FALSE(bridge.event(request).contains("error")) << e.dump();
  }
  EXPECT_EQ(bridge.send("ready 1")["value"], false);
  // Before the browser was ready such a message was kept; after closing it is refused.
  EXPECT_EQ(bridge.send("devtools 1 {\"id\":9}")["value"], false);
  for (const char* command : {"navigate 1 https://c.example/", "reload 1", "stop 1", "back 1", "forward 1"}) {
    bridge.send(command);
  }
  // None of the five commands reached the engine.
  EXPECT_EQ(bridge.engine_calls(), Calls{});
  bridge.send("close 1");  // a forced close always asks again
  EXPECT_EQ(bridge.engine_calls(), (Calls{"StopLoad 1", "CloseBrowser 1 force"}));
  bridge.turn();
  // The turn has run whatever was queued, so an event merely delayed would show up here.
  EXPECT_EQ(bridge.events(), Json::array());
  EXPECT_EQ(bridge.send("view 1")["value"], true);  // the handle stays a valid object
  bridge.send("release 1");
  bridge.turn();
  EXPECT_EQ(bridge.send("shutdown")["value"], true);
}

// A table of engine questions and the answers expected from the client, all put to one browser.
TEST(ChromiumBrowsers, TheClientAnswersTheEngineByItsPolicies) {
  Bridge bridge;
  bridge.open("-", "about:blank");
  bridge.turn();
  bridge.engine_calls();
  struct Case {
    // The event to play, the handler's return value, the fate of the callback object it was given
    // (null when there is none), and the engine calls made before the handler returned.
    Json event;
    Json result;
    Json callback;
    Calls calls;
  };
  const Json item{{"id", 4}, {"url", "https://a.example/f.zip"}, {"suggested_file_name", "f.zip"}};
  // What a return value means depends on the handler. From OnBeforeBrowse, OnOpenURLFromTab and
  // OnBeforePopup, true stops the engine from going on, so a mailto link is stopped in the main
  // frame and left alone in a subframe. From OnCertificateError, false refuses the page, and the
  // callback is let go unanswered. From the download and permission handlers, true says that the
  // client deals with the request itself.
  const std::vector<Case> cases{
      {{{"handler", "OnCertificateError"}, {"cert_error", -202}, {"request_url", "https://bad.example/"}},
       false, "released", {}},
      {{{"handler", "OnBeforeDownload"}, {"download_item", item}, {"suggested_name", "f.zip"}},
       true, "Continue", {"Continue CefBeforeDownloadCallback {\"download_path\":\"\",\"show_dialog\":true}"}},
      {{{"handler", "OnBeforeDownload"}, {"download_item", item}, {"suggested_name", "f.zip"}, {"callback", false}},
       true, nullptr, {}},
      {{{"handler", "OnRequestMediaAccessPermission"}, {"requesting_origin", "https://a.example/"},
        {"requested_permissions", 1}, {"main_frame", true}},
       true, "Cancel", {"Cancel CefMediaAccessCallback"}},
      {{{"handler", "OnShowPermissionPrompt"}, {"prompt_id", 7}, {"requesting_origin", "https://a.example/"},
        {"requested_permissions", 4}},
       true, "Continue", {"Continue CefPermissionPromptCallback {\"result\":1}"}},
      // Handed to the main thread, where it is answered on a later turn.
      {{{"handler", "GetAuthCredentials"}, {"origin_url", "https://a.example/"}, {"host", "a.example"},
        {"port", 443}, {"realm", "r"}, {"scheme", "basic"}},
       true, "held", {}},
      {{{"handler", "OnBeforeBrowse"}, {"url", "https://b.example/"}, {"main_frame", true}}, false, nullptr, {}},
      {{{"handler", "OnBeforeBrowse"}, {"url", "mailto:a@example.com"}, {"main_frame", true}}, true, nullptr, {}},
      {{{"handler", "OnBeforeBrowse"}, {"url", "mailto:a@example.com"}, {"main_frame", false}}, false, nullptr, {}},
      {{{"handler", "OnBeforeBrowse"}, {"main_frame", true}}, true, nullptr, {}},
      {{{"handler", "OnOpenURLFromTab"}, {"target_url", ""}, {"target_disposition", 3}}, false, nullptr, {}},
      {{{"handler", "OnOpenURLFromTab"}, {"target_url", "https://b.example/"}, {"target_disposition", 3}},
       false, nullptr, {}},
      {{{"handler", "OnOpenURLFromTab"}, {"target_url", "zoommtg://join"}, {"target_disposition", 1}},
       true, nullptr, {}},
      {{{"handler", "OnBeforePopup"}, {"popup_id", 1}, {"target_url", "https://b.example/"}, {"user_gesture", true}},
       false, nullptr, {}},
      {{{"handler", "OnBeforePopup"}, {"popup_id", 2}, {"target_url", "zoommtg://join"}, {"user_gesture", true}},
       true, nullptr, {}},
      {{{"handler", "CanDownload"}, {"url", "https://a.example/f.zip"}, {"request_method", "GET"}}, true, nullptr, {}},
      {{{"handler", "CanDownload"}, {"url", "file:///etc/hosts"}, {"request_method", "GET"}}, false, nullptr, {}},
  };
  for (const Case& c : cases) {
    Json request = c.event;
    request["browser"] = 1;
    const Json answer = bridge.event(request);
    EXPECT_EQ(answer["result"], c.result) << c.event.dump() << " " << answer.dump();
    EXPECT_EQ(answer["callback"], c.callback) << c.event.dump();
    // Looking after each case also clears the journal, so the calls of one case cannot be counted
    // for the next.
    EXPECT_EQ(bridge.engine_calls(), c.calls) << c.event.dump();
  }
  // None of these questions may change the state that the host sees.
  EXPECT_EQ(bridge.events(), Json::array());
  // The main thread refuses the challenge (the browser has no window for a
  // sheet) and answers it on the IO thread, and the engine makes the popup.
  Calls calls;
  // The answer passes from the main thread to the IO thread, so the number of turns it takes is
  // not fixed. Calls are gathered until the cancellation appears.
  while (std::find(calls.begin(), calls.end(), "Cancel CefAuthCallback {\"thread\":\"io\"}") == calls.end()) {
    bridge.turn();
    const Calls more = bridge.engine_calls();
    calls.insert(calls.end(), more.begin(), more.end());
  }
  // The popup's start and the challenge's answer do not depend on each other, so their order is
  // left out of the comparison.
  std::sort(calls.begin(), calls.end());
  // Browser 2 is the popup that the table allowed. It is watched like an opened browser, but no
  // LoadURL is sent for it.
  EXPECT_EQ(calls, (Calls{"AddDevToolsMessageObserver 2", "Cancel CefAuthCallback {\"thread\":\"io\"}",
                          "CefPostTask TID_IO", "SendDevToolsMessage 2 {\"id\":-1,\"method\":\"Page.enable\"}",
                          "SetAccessibilityState 2 1"}));
}

// Uses the background form of the commands, which keeps the main loop running while another thread
// calls the library.
TEST(ChromiumBrowsers, CallsFromOtherThreadsArriveOnTheMainThread) {
  Bridge bridge;
  bridge.open("-", "about:blank");
  bridge.turn();
  bridge.events();
  bridge.engine_calls();
  // Makes the engine double send each DevTools message straight back, so the call from the other
  // thread produces an event whose thread can be checked.
  bridge.script({{"call", "SendDevToolsMessage"}, {"echo", true}});
  EXPECT_EQ(bridge.send("background ready 1")["value"], true);
  EXPECT_EQ(bridge.send("background devtools 1 {\"id\":5}")["value"], true);
  bridge.send("background navigate 1 https://a.example/");
  // Runs what the navigation may have left queued, since that call returns nothing to wait for.
  bridge.turn();
  const Json events = bridge.events();
  // One event is the echoed message and the other the state after the navigation, in the order the
  // calls were made.
  ASSERT_EQ(events.size(), 2u) << events.dump();
  EXPECT_EQ(events[0]["message"], "{\"id\":5}");
  EXPECT_EQ(events[1]["url"], "https://a.example/");
  // The calls came from other threads, yet the callbacks must run on the main one.
  for (const Json& e : events) EXPECT_EQ(e["main"], true) << e.dump();
  EXPECT_EQ(bridge.engine_calls(), (Calls{"SendDevToolsMessage 1 {\"id\":5}", "LoadURL 1 https://a.example/"}));
}

}  // namespace
}  // namespace qm::chromium_bridge::test
