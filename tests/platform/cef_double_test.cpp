/*
 * Tests the CEF interface as this program's engine double provides it: string conversion, URL
 * splitting and posting tasks to threads. The first two are plain calls. Tasks need the engine to
 * be running: posts are accepted between CefInitialize and CefShutdown, UI tasks run when the main
 * queue is drained on the test's thread, and IO tasks run on a thread that shutdown ends.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "platform/cef/cef_app.h"
#include "platform/cef/cef_parser.h"
#include "platform/cef/cef_task.h"
#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"

namespace {

TEST(CefString, CarriesUtf16AndReadsBackUtf8) {
  const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";  // a, e-acute, euro, an emoji
  const CefString string(text);
  // Ten UTF-8 bytes become 1 + 1 + 1 + 2 = 5 UTF-16 units.
  EXPECT_EQ(string.length(), 5u);  // the emoji is a surrogate pair
  EXPECT_EQ(string.ToString(), text);
  // A byte that is not valid UTF-8 turns into U+FFFD, which reads back as three bytes.
  EXPECT_EQ(CefString("x\xff").ToString(), "x\xef\xbf\xbd");
  EXPECT_TRUE(CefString(static_cast<const char*>(nullptr)).empty());
}

TEST(CefParseURL, SplitsValidUrlsAndRefusesOthers) {
  CefURLParts parts;
  ASSERT_TRUE(CefParseURL("HTTP://User:pw@Example.COM:80/a/b?q=1#top", parts));
  // Scheme and host are lowercased and the default port 80 is dropped, while the user name keeps
  // its case.
  EXPECT_EQ(parts.spec.ToString(), "http://User:pw@example.com/a/b?q=1#top");
  EXPECT_EQ(parts.scheme.ToString(), "http");
  EXPECT_EQ(parts.username.ToString(), "User");
  EXPECT_EQ(parts.password.ToString(), "pw");
  EXPECT_EQ(parts.host.ToString(), "example.com");
  EXPECT_EQ(parts.port.ToString(), "");
  EXPECT_EQ(parts.origin.ToString(), "http://example.com/");
  EXPECT_EQ(parts.path.ToString(), "/a/b");
  EXPECT_EQ(parts.query.ToString(), "q=1");
  EXPECT_EQ(parts.fragment.ToString(), "top");
  ASSERT_TRUE(CefParseURL("https://example.com:8443", parts));
  // An empty path becomes "/". The same parts object is reused, so old fields must be overwritten.
  EXPECT_EQ(parts.spec.ToString(), "https://example.com:8443/");
  EXPECT_EQ(parts.port.ToString(), "8443");
  ASSERT_TRUE(CefParseURL("about:blank", parts));
  EXPECT_EQ(parts.scheme.ToString(), "about");
  EXPECT_EQ(parts.path.ToString(), "blank");
  // A space is accepted in a file path, whereas the list below has one in a host, which is
  // refused.
  ASSERT_TRUE(CefParseURL("file:///tmp/a b", parts));
  EXPECT_EQ(parts.host.ToString(), "");
  for (const char* bad : {"", "no scheme", "1http://a/", "http://", "https://a:99999/", "http://a b/", ":x"}) {
    EXPECT_FALSE(CefParseURL(bad, parts)) << bad;
  }
}

// Counts its runs and, separately, those on the expected thread, so a task run in the wrong place
// shows as a difference between the two.
class CountingTask final : public CefTask {
 public:
  CountingTask(std::atomic<int>* ran, std::atomic<int>* on_thread, CefThreadId thread)
      : ran_(ran), on_thread_(on_thread), thread_(thread) {}
  void Execute() override {
    ++*ran_;
    if (CefCurrentlyOn(thread_)) ++*on_thread_;
  }

 private:
  std::atomic<int>* ran_;
  std::atomic<int>* on_thread_;
  CefThreadId thread_;
  IMPLEMENT_REFCOUNTING(CountingTask);
};

TEST(CefEngineDouble, TasksRunOnTheUiAndIoThreadsWhileItRuns) {
  std::atomic<int> ran{0}, on_thread{0};
  EXPECT_FALSE(CefPostTask(TID_UI, new CountingTask(&ran, &on_thread, TID_UI)));  // not started
  CefSettings settings;
  ASSERT_TRUE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr));
  EXPECT_TRUE(CefPostTask(TID_UI, new CountingTask(&ran, &on_thread, TID_UI)));
  EXPECT_TRUE(CefPostTask(TID_IO, new CountingTask(&ran, &on_thread, TID_IO)));
  // No renderer thread exists here, so the post is refused.
  EXPECT_FALSE(CefPostTask(TID_RENDERER, new CountingTask(&ran, &on_thread, TID_RENDERER)));
  EXPECT_TRUE(CefCurrentlyOn(TID_UI));
  EXPECT_FALSE(CefCurrentlyOn(TID_IO));
  EXPECT_FALSE(CefInitialize(CefMainArgs(), settings, nullptr, nullptr));  // once until shut down
  // Runs the UI task on this thread; it has to happen before shutdown.
  qm::platform::drain_main_queue();
  CefShutdown();  // ends the IO thread after its queued work
  // Four tasks were posted and two refused, and the refused ones must never run.
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(on_thread, 2);
}

}  // namespace
