/*
 * Turns due tasks into running threads. A tick holds the store lock while it queues an execution
 * for each due slot, picks pending ones oldest first within the limits, marks them running and
 * persists; it returns copies as jobs, which start_run_threads launches after the lock is
 * released. The loop then closes replaced files and sleeps until woken or timed out. Executions
 * are marked running before their threads exist, so a thread that fails to start has to be
 * finished as failed.
 */
#include "scheduled_tasks/scheduler.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "scheduled_tasks/schedule.h"

namespace qm::scheduled_tasks {
namespace {

constexpr auto kTickWait = std::chrono::seconds(15);

// Only pending executions block a slot; one already running or finished for the same instant does
// not.
bool has_pending_slot(const std::vector<ScheduledExecution>& list, const std::string& task_id, const Instant& slot) {
  return std::any_of(list.begin(), list.end(), [&](const ScheduledExecution& e) {
    return e.task_id == task_id && e.status == ExecutionStatus::kPending && e.scheduled_for == slot;
  });
}

}  // namespace

std::vector<RunJob> run_scheduler_tick(ScheduledTaskStore& store) {
  std::lock_guard<std::mutex> guard(store.lock);
  std::vector<RunJob> jobs;
  if (!store.loaded) return jobs;
  const Instant now = store.clock->now();
  bool changed = false;
  std::vector<std::pair<std::string, std::string>> queued, started;
  std::vector<size_t> touched;  // the executions this tick changed or added

  std::vector<ScheduledExecution> fresh;
  for (ScheduledTask& task : store.tasks) {
    if (task.status != TaskStatus::kActive || !task.next_run_at || *task.next_run_at > now) continue;
    const Instant slot = *task.next_run_at;
    if (!has_pending_slot(store.executions, task.id, slot) && !has_pending_slot(fresh, task.id, slot)) {
      fresh.push_back(new_scheduled_execution(task.id, ExecutionTrigger::kSchedule, slot, 1));
      queued.emplace_back(task.id, fresh.back().id);
    }
    // The next run is computed from now, not from the slot, so missed slots collapse into one run.
    // A 300-second task due at 10:00 but first seen at 10:17 queues one run for 10:00 and is next
    // due at 10:22.
    task.next_run_at = compute_next_run_at(task.schedule, now, resolve_task_time_zone(task.timezone));
    changed = true;
  }
  for (ScheduledExecution& e : fresh) {
    // The size before the append is the new element's index. Nothing is appended after this loop,
    // so these indexes and the candidates' stay valid.
    touched.push_back(store.executions.size());
    store.executions.push_back(std::move(e));
  }

  std::vector<size_t> candidates;
  for (size_t i = 0; i < store.executions.size(); ++i) {
    const ScheduledExecution& e = store.executions[i];
    if (e.status == ExecutionStatus::kPending && e.scheduled_for <= now) candidates.push_back(i);
  }
  // The stable sort keeps list order among executions due at the same instant.
  std::stable_sort(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
    return store.executions[a].scheduled_for < store.executions[b].scheduled_for;
  });
  for (size_t pos : candidates) {
    if (store.running.size() >= kMaxRunningExecutions) break;
    ScheduledExecution& e = store.executions[pos];
    const ScheduledTask* task = find_task(store.tasks, e.task_id);
    if (!task) {
      e.status = ExecutionStatus::kCancelled;
      e.finished_at = now;
      e.error_message = "The scheduled task no longer exists.";
      touched.push_back(pos);
      changed = true;
      continue;
    }
    // A manual run starts even when its task is not active; a scheduled one stays pending and is
    // looked at again next tick.
    if (e.trigger != ExecutionTrigger::kManual && task->status != TaskStatus::kActive) continue;
    // The count includes runs started earlier in this same loop, so with a concurrency of 1 and
    // two pending runs only the first starts. A limit of 0 is treated as 1. Unlike the global
    // limit, which ends the loop, this one passes over just this execution.
    const size_t of_task = static_cast<size_t>(std::count_if(store.running.begin(), store.running.end(),
                                                             [&](const auto& r) { return r.second.task_id == task->id; }));
    if (of_task >= std::max<uint32_t>(task->max_concurrency, 1)) continue;
    e.status = ExecutionStatus::kRunning;
    e.started_at = now;
    store.running[e.id] = RunningExecution{task->id, std::nullopt, std::nullopt, false};
    started.emplace_back(task->id, e.id);
    jobs.push_back(RunJob{*task, e, run_log_path(store.directory, e.id)});
    touched.push_back(pos);
    changed = true;
  }
  // Only what this tick changed is written before its notifications; the
  // whole list is checked after them, for changes made without a persist.
  if (changed) persist_scheduled_task_store(store, touched);
  // Queued events go out before started ones, so a run that does both in one tick is announced in
  // order.
  for (const auto& [task_id, id] : queued) emit_scheduled_task_event(store, "executionQueued", task_id, id);
  for (const auto& [task_id, id] : started) emit_scheduled_task_event(store, "executionStarted", task_id, id);
  if (changed) persist_scheduled_task_store(store);
  return jobs;
}

void start_run_threads(const std::shared_ptr<ScheduledTaskStore>& store, std::vector<RunJob> jobs, const RunBody& body) {
  for (RunJob& job : jobs) {
    // Copied first because the job is moved into the thread's closure and is no longer usable in
    // the handler.
    const std::string id = job.execution.id;
    try {
      std::thread([body, job = std::move(job)] {
        set_current_thread_name("scheduled-task-" + job.execution.id.substr(0, 8));
        body(job);
      }).detach();
    } catch (const std::system_error& e) {
      std::lock_guard<std::mutex> guard(store->lock);
      finish_scheduled_execution(*store, id, failed_outcome(std::string("failed to start worker thread: ") +
                                                            system_error_text(e.code().value())));
    }
  }
}

void wait_for_wake(WakeSignal& wake) {
  std::unique_lock<std::mutex> lock(wake.mutex);
  // A wake that came during the tick has left the flag set, so the wait is skipped; several such
  // wakes merge into one tick.
  if (!wake.flag) wake.cv.wait_for(lock, kTickWait, [&] { return wake.flag; });
  wake.flag = false;
}

void run_scheduler_loop(std::shared_ptr<ScheduledTaskStore> store, std::shared_ptr<WakeSignal> wake, RunBody body) {
  for (;;) {
    start_run_threads(store, run_scheduler_tick(*store), body);
    std::vector<ScopedFd> replaced;
    {
      std::lock_guard<std::mutex> guard(store->lock);
      replaced = take_replaced_documents(*store);
    }
    replaced.clear();  // the replaced files' room goes back here, with no lock held
    wait_for_wake(*wake);
  }
}

}  // namespace qm::scheduled_tasks
