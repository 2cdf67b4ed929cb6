// The dispatch primitives that coordinate work across threads: once-only
// guards, groups of blocks on the global queue, and counting semaphores.
// Waits with a timeout count real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/dispatch_queue.h"

namespace qm::platform {

// dispatch_once_t: the block of the first call runs, once per guard, and
// every call returns after it has run.
class DispatchOnce {
 public:
  void run(const Block& block) { std::call_once(flag_, block); }

 private:
  std::once_flag flag_;
};

// A dispatch group: counts the blocks it was given until they have run.
class DispatchGroup {
 public:
  void enter();
  // Journaled as "dispatch_group_leave" {"pending"}, the blocks left.
  void leave();
  // dispatch_group_async on the global concurrent queue.
  void async_global(Block block);
  // Waits until the group is empty or `timeout` has passed; true when empty.
  // Journaled as "dispatch_group_wait" {"pending"}: whether blocks were
  // still running when the wait began.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable empty_;
  int64_t pending_ = 0;
};

// A counting semaphore (dispatch_semaphore_t).
class DispatchSemaphore {
 public:
  explicit DispatchSemaphore(int64_t value = 0) : value_(value) {}
  void signal();
  // True when a signal was taken before `timeout` passed.
  bool wait(std::chrono::milliseconds timeout);

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  int64_t value_;
};

}  // namespace qm::platform
