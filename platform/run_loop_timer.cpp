/*
 * A timer posts one delayed block to the main queue, and the block checks validity when it runs.
 */
#include "platform/run_loop_timer.h"

#include <cmath>

#include "platform/dispatch_queue.h"
#include "platform/double_control.h"

namespace qm::platform {

RunLoopTimer* RunLoopTimer::create(double interval_seconds, Fire fire) {
  journal_call("timerWithTimeInterval", {{"interval", interval_seconds}});
  return new RunLoopTimer(interval_seconds, std::move(fire));
}

void RunLoopTimer::add_to_main_run_loop(RunLoopMode mode) {
  if (scheduled_ || !valid_) return;
  scheduled_ = true;
  // Rounded to whole milliseconds and raised to at least 1: 0.0004 s rounds to 0 and waits 1 ms.
  const auto delay = static_cast<int64_t>(std::llround(interval_ * 1000.0));
  // The run loop keeps the timer until it fires or is invalidated.
  Ref<RunLoopTimer> held(this);
  dispatch_after_main(delay < 1 ? 1 : delay, [held] {
    if (!held->valid_) return;
    // Cleared before the callback, which therefore sees the timer as no longer valid.
    held->valid_ = false;
    held->fire_(held.get());
  });
}

void RunLoopTimer::invalidate() {
  journal_call("invalidate", {{"interval", interval_}});
  valid_ = false;
}

}  // namespace qm::platform
