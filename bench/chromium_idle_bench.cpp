// The CPU time an initialised, idle Chromium runtime costs its process over
// 10 s of real time (the message pump's 33 ms idle timer firing on the main
// run loop), against its floor, a bare loop of 33 ms timer waits over the
// same time, in the same run (goal: at most 1.3 times the floor).
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "chromium_bridge/runtime/quillmoret_chromium_runtime.h"
#include "platform/dispatch_queue.h"
#include "platform/ns_url.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMeasured = std::chrono::seconds(10);

double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double floor_cpu() {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  const double start = cpu_seconds();
  const auto end = Clock::now() + kMeasured;
  long waits = 0;
  while (Clock::now() < end) {
    never.wait_until(lock, Clock::now() + std::chrono::milliseconds(33), [] { return false; });
    ++waits;
  }
  const double used = cpu_seconds() - start;
  std::printf("floor:   %ld timer waits, %.2f ms CPU\n", waits, used * 1e3);
  return used;
}

}  // namespace

int main() {
  using qm::chromium_bridge::QuillmoretChromiumRuntime;
  namespace fs = std::filesystem;
  setenv("QUILLMORET_CHROMIUM_FORCE_EPHEMERAL_STORAGE", "1", 1);  // no keychain probe child
  const fs::path root = fs::temp_directory_path() / ("qm-idle-bench-" + std::to_string(getpid()));
  auto& runtime = QuillmoretChromiumRuntime::sharedRuntime();
  qm::chromium_bridge::ErrorOut no_error{};
  qm::platform::Ref<NSURL> url = qm::platform::Ref<NSURL>::adopt(NSURL::file_url(root.string(), true));
  if (!runtime.loadFrameworkBeforeMain(no_error) || !runtime.installApplicationBeforeMain() ||
      !runtime.initializeWithCacheRootURL(url.get(), nullptr, no_error)) {
    std::fprintf(stderr, "chromium_idle_bench: the runtime did not start\n");
    return 1;
  }
  // One pass starts the pump's cycle, as the engine's first request for work
  // does; from then on only the idle timer keeps it going.
  runtime.doMessageLoopWork();
  qm::platform::run_main_loop_in_real_time(std::chrono::milliseconds(500));  // settle

  const double start = cpu_seconds();
  const int64_t virtual_start = qm::platform::virtual_clock_ms();
  qm::platform::run_main_loop_in_real_time(kMeasured);
  const double idle = cpu_seconds() - start;
  std::printf("runtime: %lld ms on the run loop's clock, %.2f ms CPU\n",
              static_cast<long long>(qm::platform::virtual_clock_ms() - virtual_start), idle * 1e3);
  runtime.shutdown();
  fs::remove_all(root);

  const double floor = floor_cpu();
  std::printf("ratio:   %.2fx the floor (goal <= 1.3x)\n", floor > 0 ? idle / floor : 0.0);
  return 0;
}
