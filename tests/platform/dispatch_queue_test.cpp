/*
 * Tests the main queue, its virtual clock and the serial queues. Blocks sent to the main queue run
 * only while the main thread drains it, runs its loop or advances the clock, so the tests pump it
 * themselves. Delayed blocks depend on the virtual clock alone, which makes their timing exact. A
 * serial queue has its own thread and needs no pumping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch_queue.h"
#include "platform/main_thread.h"

namespace qm::platform {
namespace {

TEST(MainQueue, HopsFromOtherThreadsRunOnTheMainThreadInOrder) {
  ASSERT_TRUE(is_main_thread());
  // Needs no lock, because it is touched only on the main thread.
  std::vector<int> order;
  std::atomic<bool> sync_on_main{false};
  std::atomic<bool> done{false};
  std::thread other([&] {
    EXPECT_FALSE(is_main_thread());
    EXPECT_EQ(current_queue_label(), "");
    for (int i = 0; i < 3; ++i) dispatch_async_main([&order, i] { order.push_back(i); });
    // The sync hop runs after what this thread queued before it.
    dispatch_sync_main([&] {
      sync_on_main = is_main_thread() && order.size() == 3;
      EXPECT_EQ(current_queue_label(), "com.apple.main-thread");
    });
    done = true;
  });
  while (!done) run_main_loop(std::chrono::milliseconds(5));
  // Joining without running the loop first would deadlock: the other thread waits in
  // dispatch_sync_main for this one.
  other.join();
  EXPECT_TRUE(sync_on_main);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  bool direct = false;
  dispatch_sync_main([&] { direct = true; });  // on the main thread: at once
  EXPECT_TRUE(direct);
}

TEST(MainQueue, DelayedBlocksFollowTheVirtualClock) {
  // Times are taken relative to this, as the clock need not stand at zero when the test starts.
  const int64_t start = virtual_clock_ms();
  std::vector<std::string> ran;
  dispatch_after_main(20, [&] { ran.push_back("b@" + std::to_string(virtual_clock_ms() - start)); });
  dispatch_after_main(10, [&] {
    ran.push_back("a@" + std::to_string(virtual_clock_ms() - start));
    // Queued from inside a delayed block: due within the same advance.
    dispatch_after_main(5, [&] { ran.push_back("a2@" + std::to_string(virtual_clock_ms() - start)); });
  });
  dispatch_after_main(20, [&] { ran.push_back("c@" + std::to_string(virtual_clock_ms() - start)); });
  dispatch_after_main(0, [&] { ran.push_back("now"); });
  drain_main_queue();
  EXPECT_EQ(ran, (std::vector<std::string>{"now"}));
  advance_virtual_clock(12);
  // While a block runs, the clock shows its due time, 10, not the target 12. The inner block is
  // therefore due at 10 + 5 = 15 and waits for the next advance.
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "a@10"}));
  advance_virtual_clock(100);
  // b and c are both due at 20 and run in the order they were queued.
  EXPECT_EQ(ran, (std::vector<std::string>{"now", "a@10", "a2@15", "b@20", "c@20"}));
  // The clock ends at the full 12 + 100, not at the last block's due time.
  EXPECT_EQ(virtual_clock_ms() - start, 112);
  // A real wait does not move the virtual clock.
  dispatch_after_main(1, [&] { ran.push_back("late"); });
  run_main_loop(std::chrono::milliseconds(20));
  EXPECT_EQ(ran.size(), 5u);
  advance_virtual_clock(1);
  EXPECT_EQ(ran.back(), "late");
}

TEST(SerialQueue, RunsBlocksOneAtATimeInOrderOnItsOwnThread) {
  auto queue = SerialQueue::create("ai.quillmoret.test-queue");
  EXPECT_EQ(queue->label(), "ai.quillmoret.test-queue");
  std::vector<int> order;  // written only on the queue
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> submitters;
  for (int t = 0; t < 4; ++t) {
    submitters.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        queue->async([&, t, i] {
          // A nonzero earlier value means that another block was still running.
          if (running.fetch_add(1) != 0) overlapped = true;
          // Only one submitter is recorded: the threads interleave freely, but each one's own
          // blocks must keep their order.
          if (t == 0) order.push_back(i);
          running.fetch_sub(1);
        });
      }
    });
  }
  for (auto& s : submitters) s.join();
  std::string label;
  // All submitters have been joined, so this block is queued behind their 200. Once it returns,
  // order can be read here without a lock.
  queue->sync([&] { label = current_queue_label(); });
  EXPECT_EQ(label, "ai.quillmoret.test-queue");
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);

  // Ending the queue runs what is still queued.
  std::atomic<int> late{0};
  for (int i = 0; i < 10; ++i) queue->async([&] { ++late; });
  queue.reset();
  EXPECT_EQ(late, 10);
}

}  // namespace
}  // namespace qm::platform
