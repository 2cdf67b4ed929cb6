// Dispatch queues as the Mac programs use them: the main queue (run by the
// host's main loop on the main thread), labelled serial queues, a global
// concurrent queue, and blocks run after a delay.
//
// Delays run on a virtual clock: a block given to dispatch_after_main becomes
// due when the clock reaches its time, and the clock moves only through
// advance_virtual_clock. Hops between threads are real.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qm::platform {

using Block = std::function<void()>;

// Queues `block` on the main queue; it runs on the main thread the next time
// the main loop runs.
void dispatch_async_main(Block block);
// Runs `block` on the main thread and returns once it has run. Called on the
// main thread the block runs directly (the platform would deadlock).
void dispatch_sync_main(const Block& block);
// Queues `block` on the main queue once the virtual clock has moved on by
// `delay_ms` (0 or less: now).
void dispatch_after_main(int64_t delay_ms, Block block);

// The virtual clock in milliseconds, 0 when the process starts.
int64_t virtual_clock_ms();
// Main thread only: moves the clock on by `ms`, running every block that
// falls due on the way at its own time (in order of time, then of
// scheduling) together with the main-queue blocks they queue.
void advance_virtual_clock(int64_t ms);

// Main thread only: runs main-queue blocks as they arrive for `duration` of
// real time; blocks already due run first.
void run_main_loop(std::chrono::nanoseconds duration);
// Main thread only: runs the main loop for `duration` of real time with the
// virtual clock following real time, so delayed blocks and run-loop timers
// fire when they are due, as on the platform.
void run_main_loop_in_real_time(std::chrono::nanoseconds duration);
// Main thread only: runs the main-queue blocks queued so far; returns how many.
size_t drain_main_queue();

// A serial queue with its own thread: blocks run one at a time in the order
// they were queued. Destroying the queue runs what is queued, then ends.
class SerialQueue {
 public:
  static std::shared_ptr<SerialQueue> create(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;
  const std::string& label() const;
  void async(Block block);
  // Returns once `block` has run on the queue (after everything queued
  // before it).
  void sync(const Block& block);

  struct Impl;

 private:
  explicit SerialQueue(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs `block` on a thread of the global concurrent queue.
void dispatch_async_global(Block block);

// The label of the queue running the calling code: "com.apple.main-thread"
// on the main thread, a serial queue's label on its thread, "" elsewhere.
std::string current_queue_label();

}  // namespace qm::platform
