// The engine double started in this process with session-only storage, the
// doubles' control, and browsers opened through the C interface. Tear-down
// closes every browser the engine still holds and shuts the engine down, so
// each test starts from no browser.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"
#include "platform/control.h"
#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"
#include "support/test_client.h"

namespace qm::chromium_bridge::test {

inline Json control(const Json& request) { return *parse_json_strict(qm_platform_control(dump_json(request).c_str())); }

// The journal's calls named `call`, from the last clear on.
inline std::vector<Json> journal_calls(const std::string& call) {
  std::vector<Json> found;
  const Json journal = control({{"op", "journal"}});
  for (const Json& entry : journal["calls"]) {
    if (entry["call"] == call) found.push_back(entry);
  }
  return found;
}

// Starts the engine in this process with session-only storage under
// `cache_root`, as the host app does, and empties the journal.
inline void StartEngineInProcess(const std::string& cache_root) {
  ASSERT_TRUE(qm::platform::is_main_thread());
  setenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE", "1", 1);
  QuillmoretChromiumLoadFrameworkBeforeMain();
  QuillmoretChromiumInstallApplication();
  ASSERT_EQ(QuillmoretChromiumInitialize(cache_root.c_str()), 3) << QuillmoretChromiumLastError();
  control({{"op", "journal"}, {"clear", true}});
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { initialize(); }
  void TearDown() override {
    control({{"op", "script"}, {"call", "CloseBrowser"}, {"clear", true}});
    for (void* handle : handles_) QuillmoretChromiumBrowserClose(handle);
    for (const auto& [identifier, browser] : std::map(g_created_browsers)) browser->GetHost()->CloseBrowser(true);
    wait_for([] { return g_live_browser_count.load() == 0 && !g_shutdown_scheduled; });
    for (void* handle : handles_) QuillmoretChromiumBrowserRelease(handle);
    turn();
    if (QuillmoretChromiumIsInitialized()) {
      EXPECT_TRUE(QuillmoretChromiumShutdown()) << QuillmoretChromiumLastError();
    }
    control({{"op", "screens"}, {"frames", Json::array({Json::array({0, 0, 1440, 875})})}});
    unsetenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE");
  }

  void initialize() { StartEngineInProcess(dir_.path() + "/cache"); }

  static void turn() { qm::platform::run_main_loop(std::chrono::nanoseconds(0)); }
  // Runs the main loop until `done` holds (work from other threads, such as
  // the storage cleanup queue, lands there).
  static bool wait_for(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      qm::platform::run_main_loop(std::chrono::milliseconds(1));
    }
    return true;
  }

  // A main browser whose engine browser exists; its engine number in
  // `number` when asked.
  void* open(int* number = nullptr, const char* url = "about:blank") {
    void* handle = QuillmoretChromiumBrowserCreate(url, nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(handle, nullptr) << QuillmoretChromiumLastError();
    if (!handle) return nullptr;
    handles_.push_back(handle);
    const auto before = g_created_browsers;
    turn();
    for (const auto& [identifier, browser] : g_created_browsers) {
      if (!before.contains(identifier) && number) *number = identifier;
    }
    return handle;
  }
  // A main browser shown in a window of its own, as the host shows it; the
  // window's number in `window` when asked.
  int open_in_window(int* window = nullptr) {
    int number = 0;
    open(&number);
    const Json answer = control({{"op", "host_window"}, {"browser", number}});
    EXPECT_TRUE(answer.contains("window")) << answer;
    if (window) *window = answer.value("window", 0);
    return number;
  }
  static Json event(Json request) { return control(request); }

  qm::test::TempDir dir_{"qmcb"};
  std::vector<void*> handles_;
};

}  // namespace qm::chromium_bridge::test
