/*
 * Runs the engine's work in passes on the thread that set the pump up. A request from another
 * thread is posted there, where scheduleWork either runs a pass at once or arms the single timer.
 * Each unnested pass ends by making sure another one will follow, so the pump keeps itself going
 * until it is invalidated. The mutex guards just the owner thread and the handler; the timer and
 * the two pass flags have no lock and must be touched on the main thread alone.
 */
#include "chromium_bridge/runtime/message_pump.h"

#include <algorithm>
#include <mutex>

#include "platform/cef/cef_app.h"
#include "platform/counted_object.h"
#include "platform/run_loop_timer.h"
#include "platform/thread_perform.h"

namespace qm::chromium_bridge {
namespace {

using qm::platform::Ref;
using qm::platform::RunLoopTimer;

constexpr int64_t kMaxTimerMs = 33;

class QuillmoretChromiumMessagePumpHandler final : public qm::platform::CountedObject {
 public:
  void scheduleWork(int64_t delay_ms);
  void timerFired(RunLoopTimer* timer);
};

// The owner thread and the handler are read by the engine's threads; the
// rest lives on the main thread.
std::mutex g_message_pump_mutex;
Ref<qm::platform::ThreadObject> g_message_pump_owner_thread;
Ref<QuillmoretChromiumMessagePumpHandler> g_message_pump_handler;
Ref<RunLoopTimer> g_message_pump_timer;
bool g_message_pump_active = false;
bool g_message_pump_reentrancy_detected = false;

void CancelTimer() {
  if (!g_message_pump_timer) return;
  g_message_pump_timer->invalidate();
  g_message_pump_timer = nullptr;
}

void QuillmoretChromiumMessagePumpHandler::scheduleWork(int64_t delay_ms) {
  {
    // A request that arrives after the pump was torn down (or set up anew)
    // is dropped.
    std::lock_guard lock(g_message_pump_mutex);
    if (g_message_pump_handler.get() != this) return;
  }
  // The lock is already released here, and has to be: DoMessagePumpWork can reach
  // PostMessagePumpWork, which takes the same non-recursive mutex.
  if (delay_ms == kIdlePumpDelay) {
    if (g_message_pump_timer) return;
  } else {
    CancelTimer();
    if (delay_ms <= 0) {
      DoMessagePumpWork();
      return;
    }
  }
  // A delay of 10 gives 0.010 s, while 100 and the idle value are both cut to 33 ms, so a long
  // delay cannot stall the engine.
  const int64_t wait_ms = std::min(delay_ms, kMaxTimerMs);
  Ref<QuillmoretChromiumMessagePumpHandler> self(this);
  g_message_pump_timer = Ref<RunLoopTimer>::adopt(RunLoopTimer::create(
      static_cast<double>(wait_ms) / 1000.0, [self](RunLoopTimer* timer) { self->timerFired(timer); }));
  g_message_pump_timer->add_to_main_run_loop(qm::platform::RunLoopMode::kCommon);
  // The event-tracking mode is added too, so that the timer can also fire while the run loop
  // tracks the mouse, as during a drag.
  g_message_pump_timer->add_to_main_run_loop(qm::platform::RunLoopMode::kEventTracking);
}

void QuillmoretChromiumMessagePumpHandler::timerFired(RunLoopTimer*) {
  // Dropping the timer first lets the end of the pass see that none is pending and arm the next
  // one.
  CancelTimer();
  DoMessagePumpWork();
}

}  // namespace

void InitializeMessagePump() {
  CancelTimer();
  g_message_pump_active = false;
  g_message_pump_reentrancy_detected = false;
  std::lock_guard lock(g_message_pump_mutex);
  g_message_pump_owner_thread = Ref<qm::platform::ThreadObject>::adopt(qm::platform::ThreadObject::current());
  // A new handler each time makes blocks still queued for an earlier one fail the identity check
  // in scheduleWork.
  g_message_pump_handler = Ref<QuillmoretChromiumMessagePumpHandler>::adopt(new QuillmoretChromiumMessagePumpHandler);
}

void InvalidateScheduledMessagePumpWork() {
  CancelTimer();
  {
    std::lock_guard lock(g_message_pump_mutex);
    g_message_pump_handler = nullptr;
    g_message_pump_owner_thread = nullptr;
  }
  g_message_pump_active = false;
  g_message_pump_reentrancy_detected = false;
}

void PostMessagePumpWork(int64_t delay_ms) {
  Ref<qm::platform::ThreadObject> owner;
  Ref<QuillmoretChromiumMessagePumpHandler> handler;
  {
    // Copies are taken under the lock and used after it, so the block could even run at once on
    // this thread without locking the mutex twice.
    std::lock_guard lock(g_message_pump_mutex);
    owner = g_message_pump_owner_thread;
    handler = g_message_pump_handler;
  }
  if (!owner || !handler) return;
  qm::platform::perform_on_thread(owner.get(), [handler, delay_ms] { handler->scheduleWork(delay_ms); });
}

void DoMessagePumpWork() {
  // Reached when a nested run loop inside CefDoMessageLoopWork fires the timer. The nested call
  // does no engine work; it leaves a mark and, if the timer is gone, requests an idle one.
  if (g_message_pump_active) {
    g_message_pump_reentrancy_detected = true;
    if (!g_message_pump_timer) PostMessagePumpWork(kIdlePumpDelay);
    return;
  }
  g_message_pump_reentrancy_detected = false;
  g_message_pump_active = true;
  CefDoMessageLoopWork();
  g_message_pump_active = false;
  if (g_message_pump_reentrancy_detected) {
    // Work was asked for during the pass, so the next pass is posted without delay instead of
    // waiting for the idle timer.
    PostMessagePumpWork(0);
  } else if (!g_message_pump_timer) {
    PostMessagePumpWork(kIdlePumpDelay);
  }
}

}  // namespace qm::chromium_bridge
