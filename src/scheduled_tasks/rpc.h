// The operations behind the scheduledTask/ methods: create, change, list,
// pause, resume and delete tasks, queue manual runs, list and cancel runs,
// read a run's log and chat events, and list and take over the terminals
// that agent runs leave behind. Each takes the locks it needs itself; the
// store lock is never held together with the agent-session or terminal
// registry locks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "scheduled_tasks/records.h"
#include "scheduled_tasks/store.h"
#include "scheduled_tasks/terminal.h"

namespace qm::scheduled_tasks {

enum class TaskErrorKind { kNotFound = 0, kInvalid = 1 };

struct TaskError {
  TaskErrorKind kind = TaskErrorKind::kInvalid;
  std::string message;
};

// A method's result value or its error.
struct TaskReply {
  std::optional<Json> value;
  std::optional<TaskError> error;

  static TaskReply success(Json v) { return TaskReply{std::move(v), std::nullopt}; }
  static TaskReply failure(TaskErrorKind kind, std::string message) {
    return TaskReply{std::nullopt, TaskError{kind, std::move(message)}};
  }
  bool ok() const { return value.has_value(); }
};

inline constexpr uint32_t kMaxConcurrencyLimit = 8;
inline constexpr uint32_t kMaxRetriesLimit = 20;
inline constexpr int64_t kMinIntervalSeconds = 60;
inline constexpr uint64_t kDefaultExecutionsLimit = 50;
inline constexpr uint64_t kMaxExecutionsLimit = 500;
inline constexpr uint64_t kDefaultLogBytes = 262144;
inline constexpr uint64_t kMaxLogBytes = 4194304;

// The task's stored form plus "runningExecutions", "pendingExecutions" and
// "recentExecution". Store lock held.
Json scheduled_task_to_json(const ScheduledTaskStore& store, const ScheduledTask& task);

// A relative path that stays inside its folder; the refusal's text, or nothing.
std::optional<std::string> check_relative_path(std::string_view path);

// Save's normalisation (trims, "~/" expansion, an empty zone dropped,
// maxConcurrency 0 as 1) and its validation table, first failure wins.
void normalize_scheduled_task(ScheduledTask& task);
std::optional<std::string> validate_scheduled_task(const ScheduledTask& task);

// Signals process groups (SIGTERM) and shuts run terminals down. Process
// groups are signalled with the store lock held (a group whose leader was
// reaped is no longer in the running set); terminals without it.
void stop_run_targets(const RunHost& host, const std::vector<StopTarget>& targets);

TaskReply list_scheduled_terminals(const RunHost& host, const std::string& caller);
TaskReply attach_scheduled_terminal(const RunHost& host, const std::string& caller, const std::string& execution_id);
Json list_scheduled_tasks(ScheduledTaskStore& store);
// `task` is the request's value (an object by key, or an array of values).
TaskReply save_scheduled_task(ScheduledTaskStore& store, const Json& task);
TaskReply delete_scheduled_task(const RunHost& host, const std::string& id);
TaskReply run_scheduled_task(ScheduledTaskStore& store, const std::string& id);
TaskReply set_scheduled_task_paused(ScheduledTaskStore& store, const std::string& id, bool paused);
Json list_scheduled_executions(ScheduledTaskStore& store, const std::optional<std::string>& task_id,
                               std::optional<uint64_t> limit);
TaskReply cancel_scheduled_execution(const RunHost& host, const std::string& execution_id);
TaskReply read_execution_events(const RunHost& host, const std::string& execution_id, uint64_t since);
TaskReply read_execution_log(ScheduledTaskStore& store, const std::string& execution_id,
                             std::optional<uint64_t> max_bytes);

}  // namespace qm::scheduled_tasks
