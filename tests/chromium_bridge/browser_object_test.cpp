// The browser object and its client inside this process, on the engine
// double: views, closing, the client after the close callback, download
// routing, the last release and the hops of many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/bridge/quillmoret_chromium_client.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "engine_fixture.h"
#include "platform/control.h"
#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"
#include "platform/sha256.h"
#include "support/test_client.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;

// Sends one request as JSON text through the C entry point and parses the reply strictly, so tests
// can script the engine double, fire its events and read its journal with plain objects.
Json control(const Json& request) { return *parse_json_strict(qm_platform_control(dump_json(request).c_str())); }

// Reads the journal and clears it in the same request, so each call covers just what happened
// since the previous one, and entries not in the wanted list are dropped as well. That makes a
// call with an empty list a plain reset. A name gets " force" or " polite" only where the journal
// entry has a force field, so StopLoad stays bare.
std::vector<std::string> journal_names(const std::vector<std::string>& wanted) {
  std::vector<std::string> names;
  const Json journal = control({{"op", "journal"}, {"clear", true}});
  for (const Json& call : journal["calls"]) {
    const std::string name = call["call"];
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) {
      names.push_back(name + (call.contains("force") ? (call["force"] == true ? " force" : " polite") : ""));
    }
  }
  return names;
}

// The cast takes two steps because the handle is treated as a pointer to the CountedObject base.
// Going straight from void* to the browser class would skip the pointer adjustment a base at
// another offset needs.
QuillmoretChromiumBrowser* object_of(void* handle) {
  return static_cast<QuillmoretChromiumBrowser*>(static_cast<qm::platform::CountedObject*>(handle));
}

// What a browser's callbacks received (main thread only, checked).
struct Recorder {
  struct State {
    std::string url, title;
    bool loading, back, forward;
    double progress;
  };
  std::vector<State> states;
  std::vector<std::string> messages;
  // Counted here and compared with 0 at the end of a test, so a callback on a wrong thread is
  // still recorded along with its data.
  int off_main = 0;

  static void on_state(void* context, const char* url, const char* title, bool loading, bool back, bool forward,
                       double progress) {
    auto* r = static_cast<Recorder*>(context);
    if (!qm::platform::is_main_thread()) ++r->off_main;
    r->states.push_back({url, title, loading, back, forward, progress});
  }
  static void on_devtools(void* context, const void* bytes, size_t length) {
    auto* r = static_cast<Recorder*>(context);
    if (!qm::platform::is_main_thread()) ++r->off_main;
    // Built from pointer and length, so the message needs no terminating zero.
    r->messages.emplace_back(static_cast<const char*>(bytes), length);
  }
};

// The engine runs in this process with session-only storage.
class InProcessBrowsers : public ::testing::Test {
 protected:
  void SetUp() override { test::StartEngineInProcess(dir_.path() + "/cache"); }
  // The order matters: close all browsers, let the loop deliver the close callbacks, release the
  // handles, let the queued releases end the objects, and only then shut the engine down. A handle
  // the test has already closed is closed again here, so closing has to tolerate repetition.
  void TearDown() override {
    for (void* handle : handles_) QuillmoretChromiumBrowserClose(handle);
    turn();
    for (void* handle : handles_) QuillmoretChromiumBrowserRelease(handle);
    turn();
    EXPECT_TRUE(QuillmoretChromiumShutdown()) << QuillmoretChromiumLastError();
    // The engine double lives in the test process, so a script left behind would change how the
    // next test's browsers close or answer messages.
    for (const char* call : {"CloseBrowser", "SendDevToolsMessage"}) {
      control({{"op", "script"}, {"call", call}, {"clear", true}});
    }
    unsetenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE");
  }
  // Runs the main loop with no waiting time. The tests use it as the one point where queued
  // creation, close and release work takes place, so they can check the state before and after it.
  static void turn() { qm::platform::run_main_loop(std::chrono::nanoseconds(0)); }

  // A browser whose engine browser exists (unless `attach` is false).
  void* open(Recorder* recorder, const char* url = "about:blank", bool attach = true) {
    void* handle = QuillmoretChromiumBrowserCreate(url, nullptr, &Recorder::on_state, recorder,
                                                   &Recorder::on_devtools, recorder);
    EXPECT_NE(handle, nullptr) << QuillmoretChromiumLastError();
    if (handle) handles_.push_back(handle);
    // Creation is finished from the main loop. With attach false the handle comes back while the
    // engine browser does not exist yet, which the early close test depends on.
    if (attach) turn();
    return handle;
  }
  // The engine browser of the only browser created so far.
  static CefRefPtr<CefBrowser> engine_browser() {
    EXPECT_EQ(g_created_browsers.size(), 1u);
    return g_created_browsers.empty() ? nullptr : g_created_browsers.begin()->second;
  }
  // Forgets a handle released by the test itself.
  void forget(void* handle) { std::erase(handles_, handle); }

  // A member rather than a local of SetUp, so the cache directory outlives the engine shutdown in
  // TearDown.
  qm::test::TempDir dir_{"qmcb"};
  std::vector<void*> handles_;
};

TEST(ChromiumBrowserHelpers, TopLevelFilterAndProfileIdentity) {
  struct Case {
    const char* url;
    bool allowed;
  };
  for (const Case& c : {Case{"about:blank", true}, Case{"ABOUT:BLANK", false}, Case{"about:blank#top", false},
                        Case{"about:srcdoc", false}, Case{"http://a.example/", true}, Case{"HTTPS://a.example", true},
                        Case{"blob:https://a.example/0d2f", true}, Case{"data:text/plain,hi", true},
                        Case{"file:///etc/hosts", true}, Case{"ftp://a.example/", false},
                        Case{"javascript:alert(1)", false}, Case{"mailto:a@example.com", false},
                        Case{"chrome://settings", false}, Case{"", false}, Case{"no scheme here", false},
                        Case{"  https://a.example/  ", true}, Case{"http://", false}}) {
    EXPECT_EQ(IsAllowedTopLevelURL(c.url), c.allowed) << c.url;
  }
  // Null, the empty string and "default" have to share one identity. It is written out as a
  // literal so that a change in how it is derived, which would send an existing profile to another
  // directory, fails here.
  const std::string kDefault = "profile-37a8eec1ce19687d132fe29051dca629d164e2c4958ba141d5f4133a33f0688f";
  EXPECT_EQ(ProfileDirectoryIdentity(nullptr), kDefault);
  EXPECT_EQ(ProfileDirectoryIdentity(""), kDefault);
  EXPECT_EQ(ProfileDirectoryIdentity("default"), kDefault);
  EXPECT_EQ(ProfileDirectoryIdentity("work"), "profile-00e13ed7af55b27622f1d6eab5bec0147e68efe28dc2b12461117afa1a5ed40e");
}

TEST_F(InProcessBrowsers, TheEngineViewSitsInTheContainerFollowsItAndGoesOnClose) {
  Recorder recorder;
  void* handle = open(&recorder);
  // The copied view carries a reference of its own, which the test gives back at the end. This
  // lets the container be inspected after the browser has closed.
  NSView* container = QuillmoretChromiumBrowserCopyView(handle);
  ASSERT_NE(container, nullptr);
  EXPECT_EQ(container->frame(), NSMakeRect(0, 0, 800, 600));
  EXPECT_EQ(container->autoresizing_mask(), NSViewWidthSizable | NSViewHeightSizable);
  EXPECT_TRUE(container->wants_layer());
  ASSERT_EQ(container->subviews().size(), 1u);
  NSView* host_view = container->subviews()[0].get();
  EXPECT_EQ(host_view->frame(), NSMakeRect(0, 0, 800, 600));
  EXPECT_EQ(host_view->autoresizing_mask(), NSViewWidthSizable | NSViewHeightSizable);
  CefRefPtr<CefBrowser> browser = engine_browser();
  ASSERT_TRUE(browser);
  NSView* engine_view = browser->GetHost()->GetWindowHandle();
  ASSERT_NE(engine_view, nullptr);
  EXPECT_EQ(engine_view->superview(), host_view);

  // The host places the container; the engine's view follows.
  NSView* window_view = NSView::create(NSMakeRect(0, 0, 1280, 900));
  window_view->add_subview(container);
  // The container grows from 800x600 to 1024x768, and the flexible width and height masks pass the
  // change down through the host view. The engine view's frame is relative to its parent, so its
  // origin stays 0,0 although the container moved to 20,10.
  container->set_frame(NSMakeRect(20, 10, 1024, 768));
  EXPECT_EQ(engine_view->frame(), NSMakeRect(0, 0, 1024, 768));

  QuillmoretChromiumBrowserClose(handle);
  turn();
  EXPECT_TRUE(container->subviews().empty());
  EXPECT_EQ(engine_view->superview(), nullptr);
  EXPECT_EQ(container->superview(), window_view);  // the host's own placement stays
  window_view->release();
  container->release();
}

TEST_F(InProcessBrowsers, ProgressIsClampedAndEmptyTitlesIgnored) {
  Recorder recorder;
  open(&recorder);
  CefRefPtr<CefBrowser> browser = engine_browser();
  CefRefPtr<CefDisplayHandler> display = browser->GetHost()->GetClient()->GetDisplayHandler();
  recorder.states.clear();
  // In order, 0.4 passes through, 1.7 becomes 1.0, -0.2 becomes 0.0, NaN becomes 0.0 and infinity
  // becomes 1.0. NaN is the delicate one: comparisons with it are false, so a plain range check
  // would let it through.
  for (const double progress : {0.4, 1.7, -0.2, std::nan(""), std::numeric_limits<double>::infinity()}) {
    display->OnLoadingProgressChange(browser, progress);
  }
  display->OnTitleChange(browser, "");
  std::vector<double> progress;
  for (const auto& state : recorder.states) progress.push_back(state.progress);
  // Five values for five progress calls also shows that the empty title reported no state of its
  // own.
  EXPECT_EQ(progress, (std::vector<double>{0.4, 1.0, 0.0, 0.0, 1.0}));
  EXPECT_EQ(recorder.states.back().title, "New Tab");
  EXPECT_EQ(recorder.off_main, 0);
}

TEST_F(InProcessBrowsers, APoliteCloseBeforeCreationClosesTheNewBrowserAndLoadsNothing) {
  Recorder recorder;
  void* handle = open(&recorder, "https://a.example/", false);
  object_of(handle)->close();
  object_of(handle)->close();  // once only
  // With no engine browser yet there is nothing to ask, so the close is only remembered until the
  // creation callback arrives.
  EXPECT_EQ(journal_names({"CloseBrowser", "LoadURL"}), std::vector<std::string>{});
  const size_t states = recorder.states.size();
  turn();  // the creation callback, then the posted forced close and the handshake
  // Two close calls end in a single forced close, and the absence of the other names shows that
  // neither the page load nor the DevTools setup was started for a browser about to go.
  EXPECT_EQ(journal_names({"CloseBrowser", "LoadURL", "SendDevToolsMessage", "AddDevToolsMessageObserver"}),
            std::vector<std::string>{"CloseBrowser force"});
  EXPECT_EQ(recorder.states.size(), states);
  EXPECT_FALSE(QuillmoretChromiumBrowserIsReady(handle));
  EXPECT_TRUE(g_created_browsers.empty());
}

TEST_F(InProcessBrowsers, APoliteCloseAsksOnceSilencesTheHostAndAForcedOneAsksAgain) {
  Recorder recorder;
  void* handle = open(&recorder, "https://a.example/");
  const int browser = engine_browser()->GetIdentifier();
  // Empties the journal, so the calls made while opening do not count below.
  journal_names({});
  recorder.states.clear();
  recorder.messages.clear();
  // Makes the engine ignore the close request, so the browser stays alive and can still send the
  // late events that must be held back.
  control({{"op", "script"}, {"call", "CloseBrowser"}, {"closes", false}});
  object_of(handle)->close();
  object_of(handle)->close();
  EXPECT_EQ(journal_names({"CloseBrowser", "StopLoad"}), (std::vector<std::string>{"StopLoad", "CloseBrowser polite"}));
  // The engine goes on delivering; none of it reaches the host.
  control({{"op", "event"}, {"handler", "OnTitleChange"}, {"browser", browser}, {"title", "Late"}});
  control({{"op", "event"}, {"handler", "OnDevToolsMessage"}, {"browser", browser}, {"message", "{\"id\":1}"}});
  control({{"op", "event"}, {"handler", "OnLoadingStateChange"}, {"browser", browser}, {"isLoading", false}});
  EXPECT_TRUE(recorder.states.empty());
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_FALSE(QuillmoretChromiumBrowserIsReady(handle));
  object_of(handle)->forceClose();
  EXPECT_EQ(journal_names({"CloseBrowser"}), std::vector<std::string>{"CloseBrowser force"});
  // TearDown clears this script only after its own close and shutdown, so it has to go now for the
  // browser to be able to close there.
  control({{"op", "script"}, {"call", "CloseBrowser"}, {"clear", true}});
}

TEST_F(InProcessBrowsers, AfterTheCloseCallbackTheClientForwardsNothing) {
  Recorder recorder;
  void* handle = open(&recorder);
  CefRefPtr<CefBrowser> browser = engine_browser();
  // This reference keeps the client alive past the close, so its handlers can still be called
  // directly.
  CefRefPtr<CefClient> client = browser->GetHost()->GetClient();
  // The page closes itself: the host's callbacks are still in place.
  ASSERT_TRUE(control({{"op", "event"}, {"handler", "DoClose"}, {"browser", browser->GetIdentifier()}})["result"]);
  control({{"op", "event"}, {"handler", "OnBeforeClose"}, {"browser", browser->GetIdentifier()}});
  EXPECT_FALSE(QuillmoretChromiumBrowserIsReady(handle));
  recorder.states.clear();
  const char message[] = "{\"method\":\"Page.frameNavigated\"}";
  // CefClient is not itself an observer, so a cross cast through the run-time type is needed to
  // reach the other base of the same object.
  auto* observer = dynamic_cast<CefDevToolsMessageObserver*>(client.get());
  ASSERT_NE(observer, nullptr);
  // The message still counts as handled although nobody receives it. The size leaves out the
  // terminating zero of the array.
  EXPECT_TRUE(observer->OnDevToolsMessage(browser, message, sizeof message - 1));
  client->GetDisplayHandler()->OnTitleChange(browser, "Late");
  client->GetLoadHandler()->OnLoadingStateChange(browser, false, true, false);
  // False leaves the request to the engine's default handling. The callback is null, so the client
  // has to answer without using it.
  EXPECT_FALSE(client->GetPermissionHandler()->OnRequestMediaAccessPermission(browser, nullptr, "https://a.example/", 1,
                                                                              nullptr));
  EXPECT_FALSE(client->GetPermissionHandler()->OnShowPermissionPrompt(browser, 1, "https://a.example/", 1, nullptr));
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_TRUE(recorder.states.empty());
}

// A browser object whose capture answer is fixed, for the client's routing.
class CapturingBrowser final : public QuillmoretChromiumBrowser {
 public:
  bool captured = false;
  std::string destination;
  int rejected = 0;
  bool copyAgentDownloadDestinationForBrowser(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>, const CefString&,
                                              std::string* out) override {
    *out = destination;
    return captured;
  }
  void rejectAgentDownloadForBrowser(CefRefPtr<CefBrowser>, CefRefPtr<CefDownloadItem>) override { ++rejected; }
};

class RecordingDownloadCallback final : public CefBeforeDownloadCallback {
 public:
  void Continue(const CefString& path, bool show_dialog) override {
    answers.push_back(path.ToString() + (show_dialog ? " dialog" : " direct"));
  }
  std::vector<std::string> answers;
  IMPLEMENT_REFCOUNTING(RecordingDownloadCallback);
};

TEST(ChromiumBrowserClient, DownloadsGoWhereTheCaptureSaysOrToTheSaveDialog) {
  struct Case {
    const char* label;
    bool captured;
    const char* destination;
    bool with_callback;
    std::vector<std::string> answers;
    int rejected;
  };
  // An ordinary download continues with an empty path and the dialog, recorded as " dialog". A
  // captured one with a path but no callback cannot be continued, so it is rejected just like a
  // refusal.
  for (const Case& c : {
           Case{"ordinary", false, "", true, {" dialog"}, 0},
           Case{"captured", true, "/captures/0b9c1a52", true, {"/captures/0b9c1a52 direct"}, 0},
           Case{"refused", true, "", true, {}, 1},
           Case{"no callback", true, "/captures/0b9c1a52", false, {}, 1},
       }) {
    // Adopt takes over the reference that comes with new, so no extra one is left to keep the
    // object alive.
    Ref<CapturingBrowser> browser = Ref<CapturingBrowser>::adopt(new CapturingBrowser);
    browser->captured = c.captured;
    browser->destination = c.destination;
    CefRefPtr<QuillmoretChromiumClient> client = new QuillmoretChromiumClient(browser.get());
    CefRefPtr<RecordingDownloadCallback> callback = new RecordingDownloadCallback;
    EXPECT_TRUE(client->OnBeforeDownload(nullptr, nullptr, "f.zip", c.with_callback ? callback.get() : nullptr))
        << c.label;
    EXPECT_EQ(callback->answers, c.answers) << c.label;
    EXPECT_EQ(browser->rejected, c.rejected) << c.label;
  }
  // The client holds its browser object until the close callback, and lets
  // go of it then: the object ends with the host's last reference.
  Ref<CapturingBrowser> browser = Ref<CapturingBrowser>::adopt(new CapturingBrowser);
  qm::platform::Weak<CapturingBrowser> weak(browser.get());
  CefRefPtr<QuillmoretChromiumClient> client = new QuillmoretChromiumClient(browser.get());
  browser = nullptr;
  EXPECT_FALSE(weak.expired());
  // No close callback runs in this part, so it is the client's own destruction that drops the last
  // reference.
  client = nullptr;
  EXPECT_TRUE(weak.expired());
}

TEST_F(InProcessBrowsers, TheLastReleaseOnAnotherThreadEndsTheObjectOnTheMainThread) {
  Recorder recorder;
  void* handle = open(&recorder);
  qm::platform::Weak<QuillmoretChromiumBrowser> weak(object_of(handle));
  QuillmoretChromiumBrowserClose(handle);
  turn();  // the close callback: the client lets go of the object
  // The thread below gives up the host's only reference, so TearDown must not touch this handle.
  forget(handle);
  std::thread([handle] { QuillmoretChromiumBrowserRelease(handle); }).join();
  EXPECT_FALSE(weak.expired());  // the main queue holds the last reference
  turn();
  EXPECT_TRUE(weak.expired());
}

TEST_F(InProcessBrowsers, DevToolsMessagesFromManyThreadsAreEchoedOnTheMainThreadInOrder) {
  Recorder recorder;
  void* handle = open(&recorder);
  control({{"op", "script"}, {"call", "SendDevToolsMessage"}, {"echo", true}});
  recorder.messages.clear();
  constexpr int kThreads = 4;
  constexpr int kMessages = 200;
  std::atomic<int> finished{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        // Ids carry both thread and position: message 5 of thread 2 is 2 * 200 + 5 = 405, and
        // below 405 / 200 gives back 2 and 405 % 200 gives 5.
        const std::string message = "{\"id\":" + std::to_string(t * kMessages + i) + "}";
        if (!QuillmoretChromiumBrowserSendDevToolsMessage(handle, message.data(), message.size())) ++refused;
        QuillmoretChromiumBrowserReload(handle);
      }
      ++finished;
    });
  }
  while (finished < kThreads) qm::platform::run_main_loop(std::chrono::milliseconds(2));
  for (auto& thread : threads) thread.join();
  // Delivers what the threads queued after the last pass of the waiting loop.
  turn();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(recorder.off_main, 0);
  ASSERT_EQ(recorder.messages.size(), size_t(kThreads * kMessages));
  // Starting at -1 lets position 0 pass the strict comparison. Strictly rising positions rule out
  // duplicates, so together with the total of 800 they show that each message arrived exactly
  // once. Order is checked within a thread, not between threads.
  std::vector<int> last(kThreads, -1);
  for (const std::string& message : recorder.messages) {
    // The text before the number is six characters long, and stoi stops at the closing brace.
    const int id = std::stoi(message.substr(6));
    EXPECT_GT(id % kMessages, last[id / kMessages]) << message;
    last[id / kMessages] = id % kMessages;
  }
  control({{"op", "journal"}, {"clear", true}});
}

}  // namespace
}  // namespace qm::chromium_bridge
