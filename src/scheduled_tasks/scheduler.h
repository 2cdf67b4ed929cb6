// The scheduler thread: each tick queues a run for every due active task,
// starts due pending runs within the limits (4 per daemon, `maxConcurrency`
// per task), persists and announces the change, and hands each started run
// to a thread of its own; then it sleeps up to 15 s or until woken.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scheduled_tasks/finish.h"
#include "scheduled_tasks/records.h"
#include "scheduled_tasks/store.h"

namespace qm::scheduled_tasks {

inline constexpr size_t kMaxRunningExecutions = 4;

// What a run thread receives.
struct RunJob {
  ScheduledTask task;            // as it stood when the run started
  ScheduledExecution execution;  // marked running
  std::string log_path;
};

// The body of one run thread: it must end with finish_scheduled_execution.
using RunBody = std::function<void(const RunJob&)>;

// One tick up to the hand-over (steps under the store lock): returns the
// jobs of the runs it started. Takes the store lock itself.
std::vector<RunJob> run_scheduler_tick(ScheduledTaskStore& store);

// Starts one thread per job, named "scheduled-task-" and the first 8
// characters of its execution id; a thread that cannot start finishes its
// run as failed.
void start_run_threads(const std::shared_ptr<ScheduledTaskStore>& store, std::vector<RunJob> jobs, const RunBody& body);

// Waits up to 15 s or until woken, then clears the wake flag.
void wait_for_wake(WakeSignal& wake);

// Never returns. After each tick's hand-over it closes the files that
// persists replaced (take_replaced_documents).
[[noreturn]] void run_scheduler_loop(std::shared_ptr<ScheduledTaskStore> store, std::shared_ptr<WakeSignal> wake,
                                     RunBody body);

}  // namespace qm::scheduled_tasks
