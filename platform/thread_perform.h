// Threads as the Mac programs name them (NSThread) and the hop that performs
// work on a thread's run loop without waiting. Here only the main thread
// runs a run loop; work for any other thread is dropped.
#pragma once

#include "platform/counted_object.h"
#include "platform/dispatch_queue.h"

namespace qm::platform {

class ThreadObject final : public CountedObject {
 public:
  // The calling thread (one reference for the caller).
  static ThreadObject* current();
  bool is_main() const { return main_; }

 private:
  explicit ThreadObject(bool main) : main_(main) {}
  ~ThreadObject() override = default;
  bool main_;
};

// performSelector:onThread:withObject:waitUntilDone:NO. False when the
// thread runs no run loop here (the block is dropped).
bool perform_on_thread(const ThreadObject* thread, Block block);

}  // namespace qm::platform
