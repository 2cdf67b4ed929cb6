/*
 * Tests the main-thread flag taken when the ThreadObject was made, then queues the block without
 * waiting for it.
 */
#include "platform/thread_perform.h"

#include "platform/main_thread.h"

namespace qm::platform {

ThreadObject* ThreadObject::current() { return new ThreadObject(is_main_thread()); }

bool perform_on_thread(const ThreadObject* thread, Block block) {
  if (!thread || !thread->is_main()) return false;
  dispatch_async_main(std::move(block));
  return true;
}

}  // namespace qm::platform
