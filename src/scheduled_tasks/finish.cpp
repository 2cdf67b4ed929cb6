/*
 * Turns the outcome of a run into stored state. Small builders make or extend an outcome, and the
 * finishing step applies it to the store: it drops the run from the running set, fills in the
 * execution, may queue a retry after a growing delay, trims old runs, and only then persists and
 * sends events. The caller must hold the store lock throughout, because these steps share the
 * store's lists and refer into them.
 */
#include "scheduled_tasks/finish.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qm::scheduled_tasks {
namespace {

// A run whose agent still has a terminal id is neither removed nor counted towards the limit.
bool is_trimmable(const std::string& task_id, const ScheduledExecution& e) {
  return is_finished_run_of_task(task_id, e) && !(e.agent && e.agent->terminal_id);
}

}  // namespace

RunOutcome failed_outcome(std::string message) {
  RunOutcome out;
  out.status = ExecutionStatus::kFailed;
  out.message = std::move(message);
  return out;
}

RunOutcome cancelled_outcome() {
  RunOutcome out;
  out.status = ExecutionStatus::kCancelled;
  out.message = "Cancelled.";
  return out;
}

RunOutcome with_output_log_path(RunOutcome outcome, const std::string& path) {
  outcome.output_log_path = to_valid_utf8(path);
  return outcome;
}

RunOutcome with_agent_info(RunOutcome outcome, ExecutionAgentInfo agent) {
  outcome.agent = std::move(agent);
  return outcome;
}

int64_t retry_delay_seconds(uint32_t attempt, const RetryPolicy& policy) {
  double d = 0;
  if (attempt < 2) {
    d = policy.initial_delay_seconds;
  } else {
    // Raises the multiplier to attempt - 1 by repeated squaring, so even a huge attempt number
    // takes at most 31 rounds. With an initial delay of 30 and a multiplier of 2, attempt 4 gives
    // 30 * 8 = 240 seconds, before the cap.
    uint64_t n = std::min<uint64_t>(attempt - 1, 2147483647u);
    double base = policy.backoff_multiplier, power = 1;
    while (n > 0) {
      if (n & 1) power *= base;
      base *= base;
      n >>= 1;
    }
    d = power * policy.initial_delay_seconds;
    d = std::fmin(d, policy.max_delay_seconds);  // a NaN on either side yields the other
  }
  if (std::isnan(d) || d < 0) d = 0;
  d = std::round(d);  // halves away from zero
  // The literal rounds to 2^63 as a double. Anything from there up, infinity included, does not
  // fit int64_t, and casting it would be undefined.
  if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(d);
}

bool trim_run_history(ScheduledTaskStore& store, const std::string& task_id) {
  std::vector<size_t> positions;
  for (size_t i = 0; i < store.executions.size(); ++i) {
    if (is_trimmable(task_id, store.executions[i])) positions.push_back(i);
  }
  if (positions.size() <= kRunHistoryLimit) return false;
  // Oldest first; runs with equal times keep their stored order.
  std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) {
    return execution_recency_time(store.executions[a]) < execution_recency_time(store.executions[b]);
  });
  std::vector<size_t> doomed(positions.begin(), positions.begin() + (positions.size() - kRunHistoryLimit));
  // Erasing from the highest position down keeps the remaining positions valid.
  std::sort(doomed.rbegin(), doomed.rend());
  for (size_t pos : doomed) {
    remove_run_log(store.directory, store.executions[pos].id);
    store.executions.erase(store.executions.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  return true;
}

void finish_scheduled_execution(ScheduledTaskStore& store, const std::string& execution_id, RunOutcome outcome) {
  const Instant now = store.clock->now();
  bool stop_requested = false;
  if (auto it = store.running.find(execution_id); it != store.running.end()) {
    // Read before the erase, which destroys the entry.
    stop_requested = it->second.cancel_requested;
    store.running.erase(it);
  }
  ScheduledExecution* e = find_execution(store.executions, execution_id);
  if (!e) {
    if (store.wake) wake_scheduler(*store.wake);
    return;
  }
  // A requested stop wins even over a run that succeeded or failed, which also rules out a retry;
  // only a skipped run stays skipped.
  const ExecutionStatus status =
      stop_requested && outcome.status != ExecutionStatus::kSkipped ? ExecutionStatus::kCancelled : outcome.status;
  e->status = status;
  e->finished_at = now;
  e->exit_code = outcome.exit_code;
  e->error_message = status == ExecutionStatus::kCancelled ? std::optional<std::string>("Cancelled.") : outcome.message;
  if (outcome.output_log_path) e->output_log_path = outcome.output_log_path;
  if (outcome.agent) {
    if (!e->agent) e->agent = ExecutionAgentInfo{};
    merge_agent_info(*e->agent, *outcome.agent);
  }
  // Copied because the push_back and the trimming below may move or erase executions, after which
  // `e` must not be used.
  const std::string task_id = e->task_id;
  const uint32_t attempt = e->attempt;
  std::optional<std::string> retry_id;
  if (ScheduledTask* task = find_task(store.tasks, task_id)) {
    task->last_run_at = now;
    // With max_retries 2, attempts 1 and 2 may each queue another, so at most three runs happen.
    if (status == ExecutionStatus::kFailed && task->status == TaskStatus::kActive &&
        attempt <= task->retry_policy.max_retries && attempt < UINT32_MAX) {
      // A due time outside the representable range falls back to now.
      const Instant due = add_seconds(now, retry_delay_seconds(attempt, task->retry_policy)).value_or(now);
      ScheduledExecution retry = new_scheduled_execution(task_id, ExecutionTrigger::kRetry, due, attempt + 1);
      retry_id = retry.id;
      store.executions.push_back(std::move(retry));
    }
  }
  trim_run_history(store, task_id);
  persist_scheduled_task_store(store);
  emit_scheduled_task_event(store, "executionFinished", task_id, execution_id);
  if (retry_id) emit_scheduled_task_event(store, "executionQueued", task_id, retry_id);
  if (store.wake) wake_scheduler(*store.wake);
}

}  // namespace qm::scheduled_tasks
