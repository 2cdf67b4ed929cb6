// How every run of a scheduled task ends: its outcome is recorded, a retry
// with backoff is queued when due, the task's history is trimmed to its
// newest 200 finished runs, and the change is persisted and announced.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "scheduled_tasks/records.h"
#include "scheduled_tasks/store.h"

namespace qm::scheduled_tasks {

inline constexpr size_t kRunHistoryLimit = 200;

// The result of one run.
struct RunOutcome {
  ExecutionStatus status = ExecutionStatus::kFailed;
  std::optional<std::string> message;
  std::optional<int32_t> exit_code;
  std::optional<std::string> output_log_path;
  std::optional<ExecutionAgentInfo> agent;
};

RunOutcome failed_outcome(std::string message);
RunOutcome cancelled_outcome();  // "Cancelled."
RunOutcome with_output_log_path(RunOutcome outcome, const std::string& path);
RunOutcome with_agent_info(RunOutcome outcome, ExecutionAgentInfo agent);

// The delay before the retry of a failed attempt (1 for a first run).
int64_t retry_delay_seconds(uint32_t attempt, const RetryPolicy& policy);

// Records the outcome of the run (store lock held): leaves the running set,
// finishes the execution, stamps the task, queues a retry when due, trims
// the history (with the run logs), persists, sends "executionFinished" (and
// "executionQueued" for a retry), and wakes the scheduler.
void finish_scheduled_execution(ScheduledTaskStore& store, const std::string& execution_id, RunOutcome outcome);

// Removes the oldest trimmable finished runs of a task beyond the limit,
// with their logs. Returns whether anything was removed.
bool trim_run_history(ScheduledTaskStore& store, const std::string& task_id);

}  // namespace qm::scheduled_tasks
