// Spreading a capture's per-file work over a few threads. The callers keep
// the results per item and judge them in item order afterwards, so the
// outcome (and the first error) is the one a single pass would give.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace qm::cloud_bridge {

// Threads one step of a capture uses, the calling one included.
inline size_t capture_threads() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, 4);
}

// Joins its threads however the scope ends.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  ~ThreadGroup() { join(); }

  // Runs `f` on a new thread; on the caller when no thread can be made.
  template <typename F>
  void run(F f) {
    if (!start(f)) f();
  }
  // Runs `f` on a new thread if one can be made.
  template <typename F>
  bool start(F f) {
    try {
      threads_.emplace_back(f);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  void join() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// The number of ranges for_each_range cuts `count` items into.
inline size_t range_count(size_t count, size_t min_range) {
  return std::min(capture_threads(), std::max<size_t>(1, count / std::max<size_t>(1, min_range)));
}

// Calls f(range, begin, end) for range_count(count, min_range) contiguous
// ranges covering [0, count) in order, each on its own thread. The calling
// thread takes the first; returns once all are done.
template <typename F>
void for_each_range(size_t count, size_t min_range, F&& f) {
  const size_t ranges = range_count(count, min_range);
  const size_t step = (count + ranges - 1) / ranges;
  ThreadGroup group;
  for (size_t range = 1; range < ranges; ++range) {
    const size_t begin = std::min(count, range * step);
    const size_t end = std::min(count, begin + step);
    group.run([&f, range, begin, end] { f(range, begin, end); });
  }
  f(size_t{0}, size_t{0}, std::min(count, step));
}

// Calls f(i) for every i in [0, count), `threads` threads (the caller's
// included) each taking the next index in turn.
template <typename F>
void for_each_index(size_t count, size_t threads, F&& f) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) f(i);
  };
  ThreadGroup group;
  for (size_t t = 1; t < std::min(threads, count); ++t) group.run(work);
  work();
}

}  // namespace qm::cloud_bridge
