/*
 * Builds a group and a counting semaphore from a mutex, a count and a condition variable; a group
 * wakes all its waiters when the count falls to zero.
 */
#include "platform/dispatch_sync.h"

#include "platform/double_control.h"

namespace qm::platform {

void DispatchGroup::enter() {
  std::lock_guard lock(mutex_);
  ++pending_;
}

void DispatchGroup::leave() {
  {
    std::lock_guard lock(mutex_);
    if (pending_ > 0) --pending_;
    journal_call("dispatch_group_leave", {{"pending", pending_}});
    if (pending_ > 0) return;
  }
  empty_.notify_all();
}

void DispatchGroup::async_global(Block block) {
  // Entering before the hand-off keeps an immediate wait from finding the group empty. The queued
  // block uses this group, so the group must outlive it.
  enter();
  dispatch_async_global([this, block = std::move(block)] {
    block();
    leave();
  });
}

bool DispatchGroup::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  journal_call("dispatch_group_wait", {{"pending", pending_ > 0}, {"timeout_ms", timeout.count()}});
  return empty_.wait_for(lock, timeout, [&] { return pending_ == 0; });
}

void DispatchSemaphore::signal() {
  {
    std::lock_guard lock(mutex_);
    ++value_;
  }
  signalled_.notify_one();
}

bool DispatchSemaphore::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate lets an earlier signal count and ignores spurious wake-ups.
  if (!signalled_.wait_for(lock, timeout, [&] { return value_ > 0; })) return false;
  --value_;
  return true;
}

}  // namespace qm::platform
