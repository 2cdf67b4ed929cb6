// The scheduler's ticks and the finishing of runs, in process, with a clock
// of the test's own and the real store.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "scheduled_tasks/finish.h"
#include "scheduled_tasks/scheduler.h"
#include "support/test_client.h"

namespace qm::scheduled_tasks {
namespace {

namespace fs = std::filesystem;

// Time stands still until a test assigns t, so a tick and the finishes after it see the same
// instant. The 500 nanoseconds show up any sum that drops the fraction.
class ManualClock : public Clock {
 public:
  Instant now() const override { return t; }
  Instant t{1750000000, 500};
};

// Member order matters: tmp is made first because the store's path lies in it, and is destroyed
// last. The event sink keeps a pointer to the fixture, so a fixture must not be copied or moved.
struct SchedulerFixture {
  test::TempDir tmp{"qmsch"};
  std::shared_ptr<ScheduledTaskStore> store = new_scheduled_task_store(tmp.path() + "/store");
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::vector<Json> events;

  SchedulerFixture() {
    store->clock = clock;
    // The sink runs inside finish(), which holds the store's lock, so it must not take that lock
    // itself. It reads the file at the moment of the event; a look after the test would not show
    // whether the write came first.
    store->event_sink = std::make_shared<NotificationSink>([this](const std::string&, const Json& e) {
      // Every event comes after the persist that records it.
      const std::string on_disk = test::slurp(store->directory + "/executions.json");
      if (e["executionId"].is_string()) EXPECT_NE(on_disk.find(e["executionId"].get<std::string>()), std::string::npos);
      events.push_back(e);
      return size_t{1};
    });
    // Loading expects the caller to hold the lock. The clock and the sink are set before it so
    // that the store is complete by then.
    std::lock_guard<std::mutex> g(store->lock);
    load_scheduled_task_store(*store);
  }

  // The task has no next run, so ticks leave it alone until a test sets next_run_at or queues a
  // run by hand. Use the returned reference before adding another task, as the container may move
  // its elements when it grows.
  ScheduledTask& add_task(const std::string& id, uint32_t max_concurrency = 1) {
    ScheduledTask t;
    t.id = id;
    t.name = id;
    t.repository_path = "/r";
    t.schedule.kind = ScheduleKind::kInterval;
    t.schedule.seconds = 600;
    t.max_concurrency = max_concurrency;
    std::lock_guard<std::mutex> g(store->lock);
    store->tasks.push_back(t);
    return store->tasks.back();
  }
  // The run is placed straight into the store as attempt 1, without an event or a write to disk.
  // The id is returned, not a reference, because ticks and finishes may add or remove executions.
  std::string queue(const std::string& task_id, ExecutionTrigger trigger, Instant due) {
    std::lock_guard<std::mutex> g(store->lock);
    store->executions.push_back(new_scheduled_execution(task_id, trigger, due, 1));
    return store->executions.back().id;
  }
  // The id must belong to a stored execution, as the lookup result is used without a check.
  ScheduledExecution& execution(const std::string& id) { return *find_execution(store->executions, id); }
  // finish_scheduled_execution works on a store that is already locked, so the lock is taken here
  // on the caller's behalf.
  void finish(const std::string& id, RunOutcome outcome) {
    std::lock_guard<std::mutex> g(store->lock);
    finish_scheduled_execution(*store, id, std::move(outcome));
  }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const Json& e : events) out.push_back(e["kind"]);
    return out;
  }
};

RunOutcome completed() {
  RunOutcome o;
  o.status = ExecutionStatus::kCompleted;
  o.exit_code = 0;
  return o;
}

// Five tasks fall due together. The tick queues them all before it starts the first four, which
// the expected event order shows, and the fifth stays pending until a slot is free.
TEST(SchedulerTick, DaemonLimitOfFourAndTheFifthAfterAFinish) {
  SchedulerFixture f;
  for (int i = 0; i < 5; ++i) {
    // The run is due exactly at the clock's time, so this also checks that "due" includes the
    // present instant.
    f.add_task("t" + std::to_string(i)).next_run_at = f.clock->t;
  }
  auto jobs = run_scheduler_tick(*f.store);
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"executionQueued", "executionQueued", "executionQueued",
                                                 "executionQueued", "executionQueued", "executionStarted",
                                                 "executionStarted", "executionStarted", "executionStarted"}));
  EXPECT_EQ(jobs[0].task.id, "t0");
  EXPECT_EQ(jobs[0].execution.status, ExecutionStatus::kRunning);
  EXPECT_EQ(jobs[0].log_path, run_log_path(f.store->directory, jobs[0].execution.id));
  // The next run is one period of 600 seconds after now.
  EXPECT_EQ(f.store->tasks[0].next_run_at, add_seconds(f.clock->t, 600));
  // Nothing has finished and the clock has not moved, so the pending fifth run must still wait.
  EXPECT_TRUE(run_scheduler_tick(*f.store).empty());
  f.finish(jobs[2].execution.id, completed());
  // A finish frees a slot, and the wake makes the scheduler look for waiting work without waiting
  // for its next due time.
  EXPECT_TRUE(f.store->wake->flag);
  auto more = run_scheduler_tick(*f.store);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].task.id, "t4");
}

// A limit of 0 is treated as 1. The five runs are queued with both of "zero" first, so the second
// must be passed over for the runs of "three" behind it.
TEST(SchedulerTick, PerTaskConcurrencyPausedTasksAndDeletedTasks) {
  SchedulerFixture f;
  f.add_task("zero", 0);
  f.add_task("three", 3);
  // A limit of 2 leaves room for both runs queued later, so if one of them waits, the limit is not
  // the cause.
  ScheduledTask& paused = f.add_task("paused", 2);
  paused.status = TaskStatus::kPaused;
  const Instant now = f.clock->t;
  f.queue("zero", ExecutionTrigger::kManual, now);
  const std::string zero_second = f.queue("zero", ExecutionTrigger::kManual, now);
  for (int i = 0; i < 3; ++i) f.queue("three", ExecutionTrigger::kManual, now);
  auto jobs = run_scheduler_tick(*f.store);
  ASSERT_EQ(jobs.size(), 4u);  // one of "zero", three of "three"
  // The count of four does not settle this: with both of "zero" and two of "three" started it
  // would be four as well.
  EXPECT_EQ(f.execution(zero_second).status, ExecutionStatus::kPending);
  // The slots are emptied here so that the next tick is not held back by the daemon's limit.
  for (auto& j : jobs) f.finish(j.execution.id, completed());

  // A paused task still runs when started by hand, but its queued retry waits. A run whose task is
  // gone is cancelled with a message, and a run due in 30 seconds stays pending.
  const std::string manual = f.queue("paused", ExecutionTrigger::kManual, now);
  const std::string retry = f.queue("paused", ExecutionTrigger::kRetry, now);
  const std::string gone = f.queue("deleted-task", ExecutionTrigger::kSchedule, now);
  const std::string future = f.queue("three", ExecutionTrigger::kRetry, *add_seconds(now, 30));
  // Cleared so that the check on the deleted task's run sees the events of the next tick alone.
  f.events.clear();
  jobs = run_scheduler_tick(*f.store);
  EXPECT_EQ(f.execution(manual).status, ExecutionStatus::kRunning);
  EXPECT_EQ(f.execution(retry).status, ExecutionStatus::kPending);
  EXPECT_EQ(f.execution(future).status, ExecutionStatus::kPending);
  EXPECT_EQ(f.execution(gone).status, ExecutionStatus::kCancelled);
  EXPECT_EQ(f.execution(gone).error_message, "The scheduled task no longer exists.");
  // That cancellation is recorded in the store but not announced.
  for (const Json& e : f.events) EXPECT_NE(e["executionId"], gone);
  EXPECT_EQ(f.execution(zero_second).status, ExecutionStatus::kRunning);
  // The clock is set to the exact due time of the future run. The paused retry is past due as
  // well, so a single job shows that it is still held.
  f.clock->t = *add_seconds(now, 30);
  for (auto& j : jobs) f.finish(j.execution.id, completed());
  jobs = run_scheduler_tick(*f.store);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].execution.id, future);
}

// The slot is 6000 seconds old, ten periods of 600. One run is made for it, keeping the old time,
// and the periods in between are dropped.
TEST(SchedulerTick, MissedPeriodsGiveOneRunAndSlotsAreNotDoubled) {
  SchedulerFixture f;
  const Instant now = f.clock->t;
  const Instant old_slot = *add_seconds(now, -6000);
  f.add_task("late").next_run_at = old_slot;
  f.add_task("busy").next_run_at = old_slot;
  const std::string existing = f.queue("busy", ExecutionTrigger::kManual, old_slot);
  {
    // Four made-up running entries use up the daemon's limit, so the ticks below can queue runs
    // but not start them, and the runs keep their pending state.
    std::lock_guard<std::mutex> g(f.store->lock);
    f.store->running["x1"] = RunningExecution{"other", {}, {}, false};
    f.store->running["x2"] = RunningExecution{"other", {}, {}, false};
    f.store->running["x3"] = RunningExecution{"other", {}, {}, false};
    f.store->running["x4"] = RunningExecution{"other", {}, {}, false};
  }
  EXPECT_TRUE(run_scheduler_tick(*f.store).empty());
  int late_runs = 0, busy_runs = 0;
  for (const auto& e : f.store->executions) {
    late_runs += e.task_id == "late";
    busy_runs += e.task_id == "busy";
    if (e.task_id == "late") EXPECT_EQ(e.scheduled_for, old_slot);
  }
  EXPECT_EQ(late_runs, 1);
  EXPECT_EQ(busy_runs, 1);  // the pending run holds that slot
  // The next run counts from now. Counting from the old slot would give now minus 5400 seconds,
  // and the task would be due again at once.
  EXPECT_EQ(f.store->tasks[0].next_run_at, add_seconds(now, 600));
  EXPECT_EQ(f.store->tasks[1].next_run_at, add_seconds(now, 600));

  // A finished run for the slot does not hold it.
  f.execution(existing).status = ExecutionStatus::kCompleted;
  // The same slot is offered again after its earlier run has ended, and this time a second run is
  // added.
  f.store->tasks[1].next_run_at = old_slot;
  run_scheduler_tick(*f.store);
  busy_runs = 0;
  for (const auto& e : f.store->executions) busy_runs += e.task_id == "busy";
  EXPECT_EQ(busy_runs, 2);
}

// The wake is given before anyone waits, so it has to be kept in the flag.
TEST(SchedulerTick, AWakeDuringATickIsNotLost) {
  WakeSignal wake;
  wake_scheduler(wake);
  wait_for_wake(wake);  // returns at once
  // The wait uses up the flag; left set, it would end the next wait for the same wake.
  EXPECT_FALSE(wake.flag);
}

// The delay is the initial delay times the multiplier to the power of attempt minus one, then
// capped: 30 and 2 give 240 for attempt 4, and 480 cut to 300 for attempt 5. The first delay is
// not capped, so 100 stays 100 under a cap of 10.
TEST(FinishRuns, RetryDelays) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    uint32_t attempt;
    // The values are the number of retries, initial delay, multiplier and cap. Not-a-number is
    // handled by position: as initial delay it gives 0, as multiplier the cap, and as cap no
    // limit.
    RetryPolicy policy;
    // Results are whole seconds, rounded to the nearest, so 0.4 gives 0 and 0.5 gives 1. Negative
    // delays become 0, and values too large for the type stop at INT64_MAX, since converting them
    // directly is undefined.
    int64_t seconds;
  } cases[] = {
      {1, {3, 30, 2, 300}, 30},   {2, {3, 30, 2, 300}, 60},     {3, {3, 30, 2, 300}, 120},
      {4, {3, 30, 2, 300}, 240},  {5, {3, 30, 2, 300}, 300},    {9, {3, 30, 2, 300}, 300},
      {1, {1, 100, 2, 10}, 100},  {2, {1, 100, 2, 10}, 10},     {1, {1, 0.4, 2, 10}, 0},
      {1, {1, 0.5, 2, 10}, 1},    {1, {1, -5, 2, 10}, 0},       {1, {1, nan, 2, 10}, 0},
      {2, {1, 10, nan, 50}, 50},  {2, {1, 10, 2, nan}, 20},     {1, {1, 1e300, 2, 10}, INT64_MAX},
      {4000000000u, {1, 1, 1e10, 1e30}, static_cast<int64_t>(1e30 > 9.2e18 ? INT64_MAX : 0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retry_delay_seconds(c.attempt, c.policy), c.seconds)
        << "attempt " << c.attempt << " initial " << c.policy.initial_delay_seconds;
  }
}

TEST(FinishRuns, OutcomesRetriesAndEventOrder) {
  SchedulerFixture f;
  ScheduledTask& task = f.add_task("t");
  // Two retries allow three attempts in total, which is why attempt 3 further down is the last.
  task.retry_policy = RetryPolicy{2, 30, 2, 300};
  const Instant now = f.clock->t;
  const std::string first = f.queue("t", ExecutionTrigger::kManual, now);
  run_scheduler_tick(*f.store);
  f.events.clear();
  RunOutcome fail = failed_outcome("Command exited with status 3.");
  fail.exit_code = 3;
  fail.output_log_path = "/log";
  f.finish(first, fail);
  // The end of the failed run is announced before the retry it leads to.
  EXPECT_EQ(f.kinds(), (std::vector<std::string>{"executionFinished", "executionQueued"}));
  EXPECT_EQ(f.execution(first).exit_code, 3);
  EXPECT_EQ(f.store->tasks[0].last_run_at, now);
  // The second event is the queued retry, and its id is not available from finish().
  const std::string retry = f.events[1]["executionId"];
  EXPECT_EQ(f.execution(retry).trigger, ExecutionTrigger::kRetry);
  EXPECT_EQ(f.execution(retry).attempt, 2u);
  EXPECT_EQ(f.execution(retry).scheduled_for, add_seconds(now, 30));  // keeps now's nanoseconds

  // A stop that was requested wins over the run's own ending, but not over a skip.
  f.clock->t = *add_seconds(now, 30);
  // The clock now stands on the retry's due time, so this tick starts it and makes the running
  // entry that the next line changes.
  run_scheduler_tick(*f.store);
  f.store->running[retry].cancel_requested = true;
  f.finish(retry, completed());
  EXPECT_EQ(f.execution(retry).status, ExecutionStatus::kCancelled);
  EXPECT_EQ(f.execution(retry).error_message, "Cancelled.");
  // The cancelled status replaces the outcome's own, but the exit code of the finished run is
  // kept.
  EXPECT_EQ(f.execution(retry).exit_code, 0);
  const std::string skipped = f.queue("t", ExecutionTrigger::kManual, f.clock->t);
  run_scheduler_tick(*f.store);
  f.store->running[skipped].cancel_requested = true;
  RunOutcome skip;
  skip.status = ExecutionStatus::kSkipped;
  skip.message = "Condition not met.";
  f.finish(skipped, skip);
  EXPECT_EQ(f.execution(skipped).status, ExecutionStatus::kSkipped);
  EXPECT_EQ(f.execution(skipped).error_message, "Condition not met.");

  // The last allowed attempt fails for good; a paused task is not retried.
  const size_t before = f.store->executions.size();
  f.store->executions.push_back(new_scheduled_execution("t", ExecutionTrigger::kRetry, f.clock->t, 3));
  const std::string third = f.store->executions.back().id;
  // This run was not started by a tick, so finishing must also work without a running entry.
  f.finish(third, failed_outcome("x"));
  f.store->tasks[0].status = TaskStatus::kPaused;
  const std::string paused_run = f.queue("t", ExecutionTrigger::kManual, f.clock->t);
  f.finish(paused_run, failed_outcome("x"));
  // The two added records are the runs pushed here; a retry of either would make the count larger.
  EXPECT_EQ(f.store->executions.size(), before + 2);
  // A finish for an execution that is gone only wakes the scheduler.
  f.store->wake->flag = false;
  f.events.clear();
  f.finish("unknown", completed());
  EXPECT_TRUE(f.events.empty());
  EXPECT_TRUE(f.store->wake->flag);
}

// The limit applies to finished runs of one task. With 200 stored and one more finishing, exactly
// the oldest goes, together with its log file.
TEST(FinishRuns, HistoryKeepsTheNewest200WithTheirLogs) {
  SchedulerFixture f;
  f.add_task("t");
  std::vector<std::string> ids;
  // The finish times rise by one second, which makes ids[0] the oldest and ids[1] the first to be
  // kept.
  for (int i = 0; i < 200; ++i) {
    ScheduledExecution e = new_scheduled_execution("t", ExecutionTrigger::kSchedule, Instant{1700000000 + i, 0}, 1);
    e.status = ExecutionStatus::kCompleted;
    e.finished_at = Instant{1700000000 + i, 0};
    ids.push_back(e.id);
    std::ofstream(run_log_path(f.store->directory, e.id)) << "log";
    f.store->executions.push_back(e);
  }
  // This run is older than all the others of "t" but has a terminal, which keeps it from being
  // removed and from counting towards the 200.
  ScheduledExecution with_terminal = new_scheduled_execution("t", ExecutionTrigger::kSchedule, Instant{1, 0}, 1);
  with_terminal.status = ExecutionStatus::kLaunched;
  with_terminal.finished_at = Instant{1, 0};
  with_terminal.agent = ExecutionAgentInfo{};
  with_terminal.agent->terminal_id = "term";
  f.store->executions.push_back(with_terminal);
  // A run of another task, placed last among the old ones, shows that the limit does not reach
  // across tasks.
  ScheduledExecution other = new_scheduled_execution("other", ExecutionTrigger::kSchedule, Instant{1, 0}, 1);
  other.status = ExecutionStatus::kCompleted;
  f.store->executions.push_back(other);
  const std::string last = f.queue("t", ExecutionTrigger::kManual, f.clock->t);
  run_scheduler_tick(*f.store);
  // History is trimmed as part of finishing a run, not by the tick.
  f.finish(last, completed());
  EXPECT_FALSE(find_execution(f.store->executions, ids[0]));
  EXPECT_FALSE(fs::exists(run_log_path(f.store->directory, ids[0])));
  EXPECT_TRUE(find_execution(f.store->executions, ids[1]));
  EXPECT_TRUE(fs::exists(run_log_path(f.store->directory, ids[1])));
  EXPECT_TRUE(find_execution(f.store->executions, with_terminal.id));
  EXPECT_TRUE(find_execution(f.store->executions, other.id));
  // Of the 200, ids[1] to ids[199] and the last run remain; the other two are the terminal run and
  // the other task's run.
  EXPECT_EQ(f.store->executions.size(), 200u + 2u);
}

}  // namespace
}  // namespace qm::scheduled_tasks
