/*
 * Runs blocks from mutex-guarded queues, one for the main thread and one for each SerialQueue.
 * Delayed main-thread blocks wait in a timer map until advance_virtual_clock reaches their time;
 * the real-time loop drives that same function from the steady clock. Blocks are moved out under
 * the lock and run without it, so they may queue more work themselves.
 */
#include "platform/dispatch_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/main_thread.h"

namespace qm::platform {
namespace {

constexpr const char* kMainQueueLabel = "com.apple.main-thread";

// The sequence keeps timers with equal due times apart and in scheduling order: at clock 100, two
// delays of 50 become (150, 0) and (150, 1).
struct MainQueue {
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Block> blocks;
  int64_t now_ms = 0;
  uint64_t next_sequence = 0;
  std::map<std::pair<int64_t, uint64_t>, Block> timers;  // (due, sequence)
};

// Never destroyed: threads may still queue blocks while the process exits.
MainQueue& main_queue() {
  static MainQueue* queue = new MainQueue;
  return *queue;
}

// Set only on the threads of serial queues. Its address, not its text, identifies the queue, so
// two queues with the same label stay distinct.
thread_local const std::string* t_queue_label = nullptr;

bool run_one_ready(MainQueue& queue) {
  Block block;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.blocks.empty()) return false;
    block = std::move(queue.blocks.front());
    queue.blocks.pop_front();
  }
  block();
  return true;
}

// Runs `block` at once when already `on_queue`; else hands it to `submit`
// and waits until it has run.
template <typename Submit>
void run_and_wait(bool on_queue, const Block& block, Submit submit) {
  // Waiting here would deadlock: the thread that has to run the block would be the one blocked.
  if (on_queue) {
    block();
    return;
  }
  std::binary_semaphore done(0);
  // Capturing by reference works because the caller stays in this function until the block has
  // run.
  submit([&block, &done] {
    block();
    done.release();
  });
  done.acquire();
}

}  // namespace

void dispatch_async_main(Block block) {
  MainQueue& queue = main_queue();
  {
    std::lock_guard lock(queue.mutex);
    queue.blocks.push_back(std::move(block));
  }
  queue.arrived.notify_one();
}

void dispatch_sync_main(const Block& block) {
  run_and_wait(is_main_thread(), block, [](Block hop) { dispatch_async_main(std::move(hop)); });
}

void dispatch_after_main(int64_t delay_ms, Block block) {
  if (delay_ms <= 0) {
    dispatch_async_main(std::move(block));
    return;
  }
  MainQueue& queue = main_queue();
  std::lock_guard lock(queue.mutex);
  queue.timers.emplace(std::make_pair(queue.now_ms + delay_ms, queue.next_sequence++), std::move(block));
}

int64_t virtual_clock_ms() {
  MainQueue& queue = main_queue();
  std::lock_guard lock(queue.mutex);
  return queue.now_ms;
}

void advance_virtual_clock(int64_t ms) {
  if (!is_main_thread()) return;
  MainQueue& queue = main_queue();
  int64_t target;
  {
    std::lock_guard lock(queue.mutex);
    target = queue.now_ms + (ms > 0 ? ms : 0);
  }
  for (;;) {
    // Main-queue blocks left by one timer run before the next timer fires.
    drain_main_queue();
    Block due;
    {
      std::lock_guard lock(queue.mutex);
      auto first = queue.timers.begin();
      if (first == queue.timers.end() || first->first.first > target) {
        queue.now_ms = target;
        break;
      }
      // The clock shows the timer's own time while its block runs, so new delays count from there.
      // Advancing from 0 to 100, a block that reschedules itself every 30 runs at 30, 60 and 90,
      // and its timer for 120 stays.
      if (first->first.first > queue.now_ms) queue.now_ms = first->first.first;
      due = std::move(first->second);
      queue.timers.erase(first);
    }
    due();
  }
  // Picks up blocks queued during the loop's last drain.
  drain_main_queue();
}

void run_main_loop(std::chrono::nanoseconds duration) {
  if (!is_main_thread()) return;
  MainQueue& queue = main_queue();
  const auto end = std::chrono::steady_clock::now() + duration;
  for (;;) {
    Block block;
    {
      std::unique_lock lock(queue.mutex);
      // The predicate decides, not the time alone: blocks already queued run even with a duration
      // of 0. Timers are not looked at here.
      if (!queue.arrived.wait_until(lock, end, [&] { return !queue.blocks.empty(); })) return;
      block = std::move(queue.blocks.front());
      queue.blocks.pop_front();
    }
    block();
  }
}

void run_main_loop_in_real_time(std::chrono::nanoseconds duration) {
  if (!is_main_thread()) return;
  MainQueue& queue = main_queue();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + duration;
  int64_t base_ms;
  {
    std::lock_guard lock(queue.mutex);
    base_ms = queue.now_ms;
  }
  for (;;) {
    drain_main_queue();
    int64_t reached;
    {
      std::unique_lock lock(queue.mutex);
      auto wake = end;
      if (!queue.timers.empty()) {
        // Converts virtual time to real time: with the clock at 500 on entry, a timer due at 530
        // wakes the loop 30 ms after `start`.
        wake = std::min(wake, start + std::chrono::milliseconds(queue.timers.begin()->first.first - base_ms));
      }
      queue.arrived.wait_until(lock, wake, [&] { return !queue.blocks.empty(); });
      const auto now = std::chrono::steady_clock::now();
      if (now >= end) return;
      // Measured from `start` on each pass, so rounding to milliseconds does not add up.
      reached = base_ms + std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count();
      reached -= queue.now_ms;
    }
    // Nothing to do when a block has itself moved the clock past real time.
    if (reached > 0) advance_virtual_clock(reached);
  }
}

size_t drain_main_queue() {
  if (!is_main_thread()) return 0;
  MainQueue& queue = main_queue();
  size_t queued;
  {
    std::lock_guard lock(queue.mutex);
    // The count is fixed up front, so a block that queues itself again cannot keep the drain going
    // forever.
    queued = queue.blocks.size();
  }
  size_t ran = 0;
  while (ran < queued && run_one_ready(queue)) ++ran;
  return ran;
}

struct SerialQueue::Impl {
  std::string label;
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<Block> blocks;
  bool ending = false;
  std::thread thread;

  void run() {
    set_current_thread_name(label);
    t_queue_label = &label;
    for (;;) {
      Block block;
      {
        std::unique_lock lock(mutex);
        arrived.wait(lock, [&] { return ending || !blocks.empty(); });
        // Reached with an empty queue only when ending, so blocks still queued run first.
        if (blocks.empty()) return;
        block = std::move(blocks.front());
        blocks.pop_front();
      }
      block();
    }
  }
};

std::shared_ptr<SerialQueue> SerialQueue::create(std::string label) {
  auto impl = std::make_unique<Impl>();
  impl->label = std::move(label);
  // The thread uses this pointer; it stays valid because only the owning unique_ptr moves, not the
  // Impl.
  Impl* raw = impl.get();
  raw->thread = std::thread([raw] { raw->run(); });
  return std::shared_ptr<SerialQueue>(new SerialQueue(std::move(impl)));
}

SerialQueue::SerialQueue(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->ending = true;
  }
  impl_->arrived.notify_one();
  // A block may drop the last reference to its own queue, and a thread cannot join itself.
  if (impl_->thread.get_id() == std::this_thread::get_id()) {
    impl_->thread.detach();  // the last reference went on the queue itself
    impl_.release();         // its thread still reads the state; leave it
  } else {
    impl_->thread.join();
  }
}

const std::string& SerialQueue::label() const { return impl_->label; }

void SerialQueue::async(Block block) {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->blocks.push_back(std::move(block));
  }
  impl_->arrived.notify_one();
}

void SerialQueue::sync(const Block& block) {
  run_and_wait(t_queue_label == &impl_->label, block, [this](Block hop) { async(std::move(hop)); });
}

void dispatch_async_global(Block block) {
  // Each block gets a thread of its own, which nobody waits for.
  std::thread([block = std::move(block)] {
    set_current_thread_name("global-queue");
    block();
  }).detach();
}

std::string current_queue_label() {
  if (t_queue_label) return *t_queue_label;
  if (is_main_thread()) return kMainQueueLabel;
  return "";
}

}  // namespace qm::platform
