// A 1 KiB DevTools command sent to a browser from a background thread and
// echoed by the engine double back to the browser's DevTools callback,
// against its floor, the bare synchronous main-queue hop from the same
// thread, in the same run (goal: at most 2 times the floor).
//
// The command's road: the C interface's synchronous hop to the main
// thread, the browser object's send through the engine's DevTools channel,
// then the engine's answer on a later main-queue turn through the client
// and the browser object to the host's callback, which wakes the sender.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "base/json.h"
#include "chromium_bridge/include/quillmoret_chromium_bridge.h"
#include "platform/control.h"
#include "platform/dispatch_queue.h"
#include "platform/dispatch_sync.h"
#include "platform/main_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 20000;

qm::platform::DispatchSemaphore* g_echoed = nullptr;

void on_devtools(void*, const void*, size_t length) {
  if (length > 0) g_echoed->signal();
}

void control(const char* json) { qm_platform_control(json); }

// Runs `work` on a background thread while the main loop serves it; the
// time of one round of `work` per message, in nanoseconds.
template <typename Work>
double per_message_ns(Work work) {
  std::atomic<bool> done{false};
  double ns = 0;
  std::thread caller([&] {
    const auto start = Clock::now();
    for (int i = 0; i < kMessages; ++i) work();
    ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kMessages;
    done = true;
    qm::platform::dispatch_async_main([] {});  // wakes the loop
  });
  while (!done) qm::platform::run_main_loop(std::chrono::milliseconds(50));
  caller.join();
  qm::platform::drain_main_queue();
  control("{\"op\":\"journal\",\"clear\":true}");  // the double keeps every message sent
  return ns;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  if (!qm::platform::is_main_thread()) return 1;
  setenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE", "1", 1);  // no keychain probe child
  const fs::path root = fs::temp_directory_path() / ("qm-devtools-bench-" + std::to_string(getpid()));
  QuillmoretChromiumLoadFrameworkBeforeMain();
  QuillmoretChromiumInstallApplication();
  if (QuillmoretChromiumInitialize(root.c_str()) == 0) {
    std::fprintf(stderr, "chromium_devtools_bench: %s\n", QuillmoretChromiumLastError());
    return 1;
  }
  qm::platform::DispatchSemaphore echoed(0);
  g_echoed = &echoed;
  void* browser = QuillmoretChromiumBrowserCreate("about:blank", nullptr, nullptr, nullptr, &on_devtools, nullptr);
  if (!browser) {
    std::fprintf(stderr, "chromium_devtools_bench: %s\n", QuillmoretChromiumLastError());
    return 1;
  }
  qm::platform::run_main_loop(std::chrono::milliseconds(0));  // the engine creates it
  control("{\"op\":\"script\",\"call\":\"SendDevToolsMessage\",\"echo\":true}");
  // {"id":1,"method":"Runtime.evaluate","params":{"expression":"'xxx…'"}}, 1024 bytes.
  const std::string head = "{\"id\":1,\"method\":\"Runtime.evaluate\",\"params\":{\"expression\":\"'";
  const std::string tail = "'\"}}";
  const std::string command = head + std::string(1024 - head.size() - tail.size(), 'x') + tail;

  auto send = [&] {
    if (!QuillmoretChromiumBrowserSendDevToolsMessage(browser, command.data(), command.size()) ||
        !echoed.wait(std::chrono::seconds(60))) {
      std::fprintf(stderr, "chromium_devtools_bench: a command was not echoed\n");
      std::exit(1);
    }
  };
  long sum = 0;
  auto hop = [&] { qm::platform::dispatch_sync_main([&] { ++sum; }); };
  per_message_ns(send);  // warm up both paths
  per_message_ns(hop);
  double best_send = 1e18, best_hop = 1e18;
  for (int round = 0; round < 5; ++round) {
    best_send = std::min(best_send, per_message_ns(send));
    best_hop = std::min(best_hop, per_message_ns(hop));
  }

  QuillmoretChromiumBrowserClose(browser);
  qm::platform::run_main_loop(std::chrono::milliseconds(0));
  QuillmoretChromiumBrowserRelease(browser);
  QuillmoretChromiumShutdown();
  fs::remove_all(root);
  std::printf("1 KiB DevTools command, sent and echoed: %.0f ns\nmain-queue sync hop (floor):           %.0f ns\n"
              "ratio: %.2f (goal <= 2.00)\n",
              best_send, best_hop, best_send / best_hop);
  return 0;
}
