// Timers on the main run loop (NSTimer): a timer fires once after its
// interval, counted on the virtual clock (platform/dispatch_queue.h), once it
// has been added to the run loop in a mode; the loop here has no modes, so
// the common modes and the event-tracking mode behave alike.
#pragma once

#include <functional>

#include "platform/counted_object.h"

namespace qm::platform {

enum class RunLoopMode { kCommon, kEventTracking };

class RunLoopTimer final : public CountedObject {
 public:
  using Fire = std::function<void(RunLoopTimer*)>;
  // timerWithTimeInterval: a non-repeating timer (one reference for the
  // caller), journaled with its interval in seconds.
  static RunLoopTimer* create(double interval_seconds, Fire fire);
  // addTimer:forMode: on the main thread; the first add starts the wait.
  void add_to_main_run_loop(RunLoopMode mode);
  // Stops the timer for good (journaled).
  void invalidate();
  bool is_valid() const { return valid_; }
  double interval() const { return interval_; }

 private:
  RunLoopTimer(double interval, Fire fire) : interval_(interval), fire_(std::move(fire)) {}
  ~RunLoopTimer() override = default;
  double interval_;
  Fire fire_;
  bool valid_ = true;
  bool scheduled_ = false;
};

}  // namespace qm::platform
