// Refusal records in the routing of downloads, inside this process on the
// engine double, with the store's clock in the test's hands: a record
// refuses what it holds until 30 seconds after its last refusal, and the
// operation that finds it expired removes its staged files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "chromium_bridge/bridge/agent_download_capture.h"
#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/bridge/quillmoret_chromium_browser.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"
#include "support/test_client.h"

namespace qm::chromium_bridge {
namespace {

namespace fs = std::filesystem;

// The test's present time. Adding to it moves the store's clock without a wait, so the 29 and 30
// second marks are met exactly.
AgentDownloadTime g_now = AgentDownloadTime{} + std::chrono::hours(2);
AgentDownloadTime test_clock() { return g_now; }

class Item final : public CefDownloadItem {
 public:
  Item(uint32_t id, std::string url, std::string name) : id_(id), url_(std::move(url)), name_(std::move(name)) {}
  bool IsValid() override { return true; }
  bool IsInProgress() override { return true; }
  bool IsComplete() override { return false; }
  bool IsCanceled() override { return false; }
  bool IsInterrupted() override { return false; }
  uint32_t GetId() override { return id_; }
  CefString GetURL() override { return url_; }
  CefString GetSuggestedFileName() override { return name_; }
  CefString GetFullPath() override { return ""; }

 private:
  const uint32_t id_;
  const std::string url_, name_;
  IMPLEMENT_REFCOUNTING(Item);
};

TEST(ChromiumDownloadRefusals, ExpireThirtySecondsAfterTheLastRefusalAndTakeTheirFiles) {
  ASSERT_TRUE(qm::platform::is_main_thread());
  qm::test::TempDir dir{"qmexp"};
  setenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE", "1", 1);
  QuillmoretChromiumLoadFrameworkBeforeMain();
  QuillmoretChromiumInstallApplication();
  ASSERT_EQ(QuillmoretChromiumInitialize((dir.path() + "/cache").c_str()), 3) << QuillmoretChromiumLastError();
  SetAgentDownloadClockForTesting(&test_clock);
  void* handle = QuillmoretChromiumBrowserCreate("about:blank", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  // The engine browser appears in a later turn of the main loop, so one turn runs before
  // g_created_browsers is read.
  qm::platform::run_main_loop(std::chrono::nanoseconds(0));
  // The handle is a CountedObject pointer passed as void*, so the cast goes back through that
  // base; a direct cast to the derived class could yield a wrong address.
  auto* object = static_cast<QuillmoretChromiumBrowser*>(static_cast<qm::platform::CountedObject*>(handle));
  ASSERT_EQ(g_created_browsers.size(), 1u);
  CefRefPtr<CefBrowser> browser = g_created_browsers.begin()->second;

  const std::string root = fs::canonical(dir.path()).string();
  chmod(root.c_str(), 0700);
  std::ofstream(root + "/G1") << "bytes";
  {
    // The lock covers this block alone and is free again before the calls below enter the bridge.
    std::lock_guard lock(g_agent_download_mutex);
    // The key is the profile and the engine's browser number, so the record holds for the browser
    // opened above.
    RejectedAgentDownloads& record = g_rejected_agent_downloads[{object->profileIdentity(), browser->GetIdentifier()}];
    record.pending.push_back({"G1", "https://a.example/f", "f.bin"});
    record.staged_roots_by_guid["G1"] = root;
    record.expires_at = g_now + kRejectedAgentDownloadLifetime;
  }
  // A non-empty start value shows that the refusal itself clears the destination rather than
  // leaving it untouched.
  std::string destination = "stale";
  // With the record made at T, its expiry is T+30 and this is T+29: still refused, which reads as
  // true with an empty destination. The answer given here does not push the expiry back, since the
  // record is gone one second later.
  g_now += std::chrono::seconds(29);
  CefRefPtr<CefDownloadItem> first = new Item(1, "https://a.example/f", "f.bin");
  EXPECT_TRUE(object->copyAgentDownloadDestinationForBrowser(browser, first, "f.bin", &destination));
  EXPECT_EQ(destination, "");
  EXPECT_TRUE(fs::exists(root + "/G1"));

  g_now += std::chrono::seconds(1);
  CefRefPtr<CefDownloadItem> second = new Item(2, "https://a.example/f", "f.bin");
  // Same address and name as the first item, so time alone makes the difference. The clock now
  // equals expires_at exactly, and that already counts as expired. No main loop turn follows, so
  // the file must be gone when the call returns.
  EXPECT_FALSE(object->copyAgentDownloadDestinationForBrowser(browser, second, "f.bin", &destination));
  EXPECT_FALSE(fs::exists(root + "/G1"));
  EXPECT_TRUE(g_rejected_agent_downloads.empty());

  QuillmoretChromiumBrowserClose(handle);
  qm::platform::run_main_loop(std::chrono::nanoseconds(0));
  QuillmoretChromiumBrowserRelease(handle);
  qm::platform::run_main_loop(std::chrono::nanoseconds(0));
  EXPECT_TRUE(QuillmoretChromiumShutdown()) << QuillmoretChromiumLastError();
  // The clock hook and the variable belong to the process and would otherwise reach later tests.
  SetAgentDownloadClockForTesting(nullptr);
  unsetenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE");
}

}  // namespace
}  // namespace qm::chromium_bridge
