// 1 KiB DevTools messages from a popup's engine browser through the popup
// client and its opener's browser object to the popup DevTools callback,
// against the same messages from a main browser through its client to the
// DevTools callback (the floor), in the same run (goal: at most 1.1 times
// the floor). Both roads scan each message for the download events.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "chromium_bridge/bridge/bridge_state.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "platform/cef/cef_client.h"
#include "platform/cef/cef_devtools_message_observer.h"
#include "platform/control.h"
#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 200000;

// The callbacks of both roads add to this one counter, so per_message_ns can check either road in
// the same way.
long g_received = 0;

// The comparison adds 1 for a message with a body and 0 for an empty one, so an empty delivery
// fails the count check.
void on_devtools(void*, const void*, size_t length) { g_received += length > 0; }
void on_popup_devtools(void*, int64_t, const void*, size_t length) { g_received += length > 0; }

void control(const std::string& json) { qm_platform_control(json.c_str()); }

// Uses find rather than operator[], so asking for an identifier that was never created gives null
// and leaves the map as it was.
CefRefPtr<CefBrowser> created(int identifier) {
  const auto found = qm::chromium_bridge::g_created_browsers.find(identifier);
  return found == qm::chromium_bridge::g_created_browsers.end() ? nullptr : found->second;
}

// Nanoseconds per message delivered by the engine to `browser`'s client.
double per_message_ns(CefRefPtr<CefBrowser> browser, const std::string& message) {
  // The observer is a plain pointer that holds no reference, so the client must stay attached to
  // the browser for the whole loop.
  auto* observer = dynamic_cast<CefDevToolsMessageObserver*>(browser->GetHost()->GetClient().get());
  const long before = g_received;
  const auto start = Clock::now();
  for (int i = 0; i < kMessages; ++i) observer->OnDevToolsMessage(browser, message.data(), message.size());
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kMessages;
  // No main-loop turn runs between the loop and this check, so a callback must have run inside
  // OnDevToolsMessage to be counted. The difference is compared because the counter is never
  // reset: after the main browser's warm-up it stands at 200000, and the popup's warm-up must
  // bring it to 400000.
  if (g_received - before != kMessages) {
    std::fprintf(stderr, "chromium_popup_devtools_bench: a message did not reach its callback\n");
    std::exit(1);
  }
  return ns;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  if (!qm::platform::is_main_thread()) return 1;
  setenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE", "1", 1);
  const fs::path root = fs::temp_directory_path() / ("qm-popup-devtools-bench-" + std::to_string(getpid()));
  QuillmoretChromiumLoadFrameworkBeforeMain();
  QuillmoretChromiumInstallApplication();
  if (QuillmoretChromiumInitialize(root.c_str()) == 0) {
    std::fprintf(stderr, "chromium_popup_devtools_bench: %s\n", QuillmoretChromiumLastError());
    return 1;
  }
  void* browser = QuillmoretChromiumBrowserCreate("about:blank", nullptr, nullptr, nullptr, &on_devtools, nullptr);
  if (!browser) {
    std::fprintf(stderr, "chromium_popup_devtools_bench: %s\n", QuillmoretChromiumLastError());
    return 1;
  }
  qm::platform::run_main_loop(std::chrono::milliseconds(0));  // the engine creates it
  // The popup callback is registered on the opener's object, while the main browser's callback was
  // passed in at creation.
  QuillmoretChromiumBrowserSetPopupCallbacks(browser, nullptr, nullptr, &on_popup_devtools, nullptr);
  control(R"({"op":"event","handler":"OnBeforePopup","browser":1,"popup_id":1,"target_url":"https://popup.example/",)"
          R"("user_gesture":true,"features":{}})");
  qm::platform::run_main_loop(std::chrono::milliseconds(0));  // and the popup
  // Browser 1 is the one made above and named as the opener in the event; 2 is the popup that the
  // event led to.
  CefRefPtr<CefBrowser> main_browser = created(1);
  CefRefPtr<CefBrowser> popup = created(2);
  if (!main_browser || !popup) {
    std::fprintf(stderr, "chromium_popup_devtools_bench: the browsers were not made\n");
    return 1;
  }
  // {"method":"Runtime.consoleAPICalled","params":{"type":"log","args":"xxx…"}}, 1024 bytes.
  const std::string head = R"({"method":"Runtime.consoleAPICalled","params":{"type":"log","args":")";
  const std::string tail = "\"}}";
  // The head is 68 bytes and the tail 3, so 953 fill bytes bring the message to 1024.
  const std::string message = head + std::string(1024 - head.size() - tail.size(), 'x') + tail;

  per_message_ns(main_browser, message);  // warm up both roads
  per_message_ns(popup, message);
  double best_main = 1e18, best_popup = 1e18;
  // The roads alternate so that a slow spell of the machine touches both, and the minimum drops
  // the disturbed rounds.
  for (int round = 0; round < 7; ++round) {
    best_main = std::min(best_main, per_message_ns(main_browser, message));
    best_popup = std::min(best_popup, per_message_ns(popup, message));
  }

  // CEF wants every browser reference released before it shuts down, so the two held here go
  // first.
  main_browser = nullptr;
  popup = nullptr;
  QuillmoretChromiumBrowserClose(browser);
  // The main loop turns between close and release, so that queued closing work runs while the
  // browser object still exists.
  for (int i = 0; i < 10; ++i) qm::platform::run_main_loop(std::chrono::milliseconds(1));
  QuillmoretChromiumBrowserRelease(browser);
  QuillmoretChromiumShutdown();
  fs::remove_all(root);
  std::printf("1 KiB DevTools message, popup to the popup callback: %.1f ns\n"
              "same, main browser to its callback (floor):         %.1f ns\n"
              "ratio: %.2f (goal <= 1.10)\n",
              best_popup, best_main, best_popup / best_main);
  return 0;
}
