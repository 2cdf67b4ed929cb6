/*
 * Calls the browser handle's C functions from worker threads and checks where the object behind it
 * does its work. A recording subclass notes the thread of its reloads and of its own destruction.
 * The test itself runs on the main thread, so queued work moves while it turns the loop or drains
 * the queue, and stands still while it sits in a join; several checks rest on that.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::is_main_thread;

// A browser object that records where its operations and its end ran.
class RecordingBrowser final : public QuillmoretChromiumBrowser {
 public:
  // Lives on the test's stack and outlives the browser, which holds a plain pointer to it, so it
  // can still be read after the destructor has run.
  struct Record {
    std::atomic<int> reloads{0};
    std::atomic<int> reloads_off_main{0};
    std::atomic<int> devtools{0};
    std::atomic<bool> destroyed{false};
    std::atomic<bool> destroyed_on_main{false};
    std::string navigated;  // main thread only
  };
  explicit RecordingBrowser(Record* record) : record_(record) {}

  // True just on the main thread, so a ready answer given to a worker shows that the call was
  // carried over.
  bool isReady() override { return is_main_thread(); }
  void reload() override {
    ++record_->reloads;
    if (!is_main_thread()) ++record_->reloads_off_main;
  }
  void navigateToString(const NSString* url) override { record_->navigated = url ? url->utf8() : "(nil)"; }
  bool sendDevToolsData(const NSData* data) override {
    ++record_->devtools;
    return data && data->length() > 0;
  }

 private:
  ~RecordingBrowser() override {
    // Stored before destroyed, since a waiter that sees destroyed reads this flag next.
    record_->destroyed_on_main = is_main_thread();
    record_->destroyed = true;
  }
  Record* record_;
};

// The cast to the counted base comes first, as a void pointer cannot be adjusted to a base
// afterwards.
void* handle_of(QuillmoretChromiumBrowser* browser) { return static_cast<qm::platform::CountedObject*>(browser); }

// Runs the main loop until `done` holds.
template <typename F>
void run_main_until(F done) {
  while (!done()) qm::platform::run_main_loop(std::chrono::milliseconds(5));
  qm::platform::drain_main_queue();
}

TEST(ChromiumBridgeHandles, RetainReleaseAndHopsFromEightThreads) {
  ASSERT_TRUE(is_main_thread());
  RecordingBrowser::Record record;
  void* browser = handle_of(new RecordingBrowser(&record));
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  std::atomic<int> finished{0};
  std::atomic<int> not_ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        void* held = QuillmoretChromiumBrowserRetain(browser);
        if (!QuillmoretChromiumBrowserIsReady(held)) ++not_ready;
        QuillmoretChromiumBrowserReload(held);
        QuillmoretChromiumBrowserRelease(held);
      }
      ++finished;
    });
  }
  // The loop has to turn before the joins: workers wait for main-thread answers, which a main
  // thread stuck in join would not give.
  run_main_until([&] { return finished == kThreads; });
  for (auto& thread : threads) thread.join();
  qm::platform::drain_main_queue();
  EXPECT_EQ(not_ready, 0);
  EXPECT_EQ(record.reloads, kThreads * kRounds);
  EXPECT_EQ(record.reloads_off_main, 0);
  EXPECT_FALSE(record.destroyed);

  // The caller's buffers may go as soon as the call returns.
  std::thread([&] {
    char url[] = "https://a.example/page";
    QuillmoretChromiumBrowserNavigate(browser, url);
    // The main thread is still in join, so the navigation has not run yet; a borrowed buffer would
    // show up as x characters below.
    std::memset(url, 'x', sizeof url - 1);
    QuillmoretChromiumBrowserNavigate(browser, nullptr);  // ignored
  }).join();
  qm::platform::drain_main_queue();
  EXPECT_EQ(record.navigated, "https://a.example/page");

  // Empty DevTools messages never reach the browser.
  const char message[] = "{}";
  EXPECT_FALSE(QuillmoretChromiumBrowserSendDevToolsMessage(browser, message, 0));
  EXPECT_FALSE(QuillmoretChromiumBrowserSendDevToolsMessage(browser, nullptr, 2));
  EXPECT_EQ(record.devtools, 0);
  EXPECT_TRUE(QuillmoretChromiumBrowserSendDevToolsMessage(browser, message, 2));
  EXPECT_EQ(record.devtools, 1);

  // The last reference, dropped on another thread, goes on the main thread.
  std::thread([&] { QuillmoretChromiumBrowserRelease(browser); }).join();
  EXPECT_FALSE(record.destroyed);
  run_main_until([&] { return record.destroyed.load(); });
  EXPECT_TRUE(record.destroyed_on_main);
}

}  // namespace
}  // namespace qm::chromium_bridge
