// A synchronous main-queue hop from another thread against its floor, a bare
// mutex and condition-variable hand-off between the same two threads, in the
// same run (goal: at most 1.5 times the floor).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kHops = 100000;

double hop_ns() {
  std::atomic<bool> done{false};
  double ns = 0;
  std::thread caller([&] {
    long sum = 0;
    const auto start = Clock::now();
    // The main thread increments sum while this thread waits in the synchronous call, so the plain
    // variable is never touched by both at once.
    for (int i = 0; i < kHops; ++i) qm::platform::dispatch_sync_main([&] { ++sum; });
    ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kHops;
    // Set after ns is stored. The main thread leaves its loop on this flag and then joins, so it
    // reads a finished value.
    done = true;
    qm::platform::dispatch_async_main([] {});  // wakes the loop
  });
  while (!done) qm::platform::run_main_loop(std::chrono::milliseconds(50));
  caller.join();
  return ns;
}

double floor_ns() {
  std::mutex mutex;
  std::condition_variable cv;
  // All three flags are read and written under the mutex. They carry the hand-off; the condition
  // variable only wakes a waiter, so an early or spurious wake-up does no harm.
  bool request = false, answer = false, stop = false;
  long sum = 0;
  std::thread server([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      cv.wait(lock, [&] { return request || stop; });
      if (stop) return;
      request = false;
      ++sum;
      answer = true;
      // One condition variable serves both directions. The server goes back to waiting, which
      // releases the mutex and lets the client see the answer.
      cv.notify_all();
    }
  });
  const auto start = Clock::now();
  for (int i = 0; i < kHops; ++i) {
    std::unique_lock lock(mutex);
    request = true;
    cv.notify_all();
    cv.wait(lock, [&] { return answer; });
    // Cleared before the next request, or the next wait would return at once on the old answer and
    // count a hop that never happened.
    answer = false;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kHops;
  {
    std::lock_guard lock(mutex);
    stop = true;
  }
  cv.notify_all();
  server.join();
  return ns;
}

}  // namespace

int main() {
  // hop_ns runs the main loop on the calling thread, so the program gives up when that is not the
  // main thread.
  if (!qm::platform::is_main_thread()) return 1;
  hop_ns();  // warm up both paths
  floor_ns();
  // The best of five rounds is kept for each side, as other load can only add time. The start
  // value is larger than any real result.
  double best_hop = 1e18, best_floor = 1e18;
  for (int round = 0; round < 5; ++round) {
    best_hop = std::min(best_hop, hop_ns());
    best_floor = std::min(best_floor, floor_ns());
  }
  std::printf("main-queue sync hop: %.0f ns\nmutex+condvar floor: %.0f ns\nratio: %.2f (goal <= 1.50)\n", best_hop,
              best_floor, best_hop / best_floor);
  return 0;
}
