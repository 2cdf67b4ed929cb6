// The records of scheduled tasks and of their runs, their one JSON mapping
// (readers with defaults, array forms and integer widths; writers in the
// declared key order) and the two store documents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "scheduled_tasks/instant.h"

namespace qm::scheduled_tasks {

enum class TaskStatus { kActive, kPaused, kDisabled };
enum class TaskKind { kShell, kAgentLaunch };
enum class ScheduleKind { kOnce, kInterval, kDaily, kWeekly, kMonthly, kCron };
enum class ConditionKind { kNone, kBranchEquals, kFileExists, kEnvVarEquals, kAll, kAny };
enum class PromptDelivery { kArgument, kStdin, kTerminal };
enum class ExecutionStatus { kPending, kRunning, kCompleted, kFailed, kCancelled, kSkipped, kLaunched };
enum class ExecutionTrigger { kSchedule, kManual, kRetry, kCatchUp };

// Only the fields of `kind` mean anything.
struct Schedule {
  ScheduleKind kind = ScheduleKind::kOnce;
  Instant at;                // once
  int64_t seconds = 0;       // interval
  int8_t weekday = 0;        // weekly: 1 = Sunday ... 7 = Saturday
  int8_t day = 0;            // monthly
  int8_t hour = 0;           // daily, weekly, monthly
  int8_t minute = 0;         // daily, weekly, monthly
  std::string expression;    // cron

  friend bool operator==(const Schedule&, const Schedule&) = default;
};

struct Condition {
  ConditionKind kind = ConditionKind::kNone;
  std::string branch;                // branchEquals
  std::string path;                  // fileExists
  std::string key, value;            // envVarEquals
  std::vector<Condition> conditions; // all, any

  friend bool operator==(const Condition&, const Condition&) = default;
};

struct RetryPolicy {
  uint32_t max_retries = 0;
  double initial_delay_seconds = 60;
  double backoff_multiplier = 2;
  double max_delay_seconds = 3600;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

struct ShellSpec {
  std::string command;
  std::optional<std::string> working_directory;
  std::map<std::string, std::string> environment;
  std::optional<std::string> shell;

  friend bool operator==(const ShellSpec&, const ShellSpec&) = default;
};

struct SkillFile {
  std::string relative_path;
  std::string contents;
  std::optional<std::string> contents_base64;
  bool executable = false;

  friend bool operator==(const SkillFile&, const SkillFile&) = default;
};

struct AgentLaunchSpec {
  std::string provider;
  std::optional<std::string> display_name;
  std::vector<std::string> argv;
  std::optional<std::vector<std::string>> terminal_argv;
  std::string stdin_text;  // "stdin"
  std::map<std::string, std::string> environment;
  std::string prompt_text;
  std::vector<SkillFile> skill_files;
  std::optional<std::string> worktree_parent_path;
  std::optional<std::string> branch_base;
  std::optional<std::string> base_branch;
  bool fetch_base_before_run = true;
  std::optional<std::string> shell;
  PromptDelivery prompt_delivery = PromptDelivery::kArgument;
  std::vector<std::string> prompt_flag;

  friend bool operator==(const AgentLaunchSpec&, const AgentLaunchSpec&) = default;
};

struct ScheduledTask {
  std::string id;
  std::string name;
  TaskStatus status = TaskStatus::kActive;
  TaskKind kind = TaskKind::kShell;
  std::string repository_path;
  Schedule schedule;
  std::optional<std::string> timezone;
  uint32_t max_concurrency = 1;
  RetryPolicy retry_policy;
  Condition condition;
  std::optional<ShellSpec> shell;
  std::optional<AgentLaunchSpec> agent;
  std::optional<Json> app_task_json;
  std::optional<Instant> next_run_at;
  std::optional<Instant> last_run_at;
  std::optional<Instant> created_at;
  std::optional<Instant> updated_at;

  friend bool operator==(const ScheduledTask&, const ScheduledTask&) = default;
};

struct ExecutionAgentInfo {
  std::optional<std::string> run_id, provider_session_id, worktree_path, branch, base_branch, summary,
      terminal_id, launch_id, provider, repository_path, execution_context_id, history_path, history_root_path,
      session_log_path, provider_home_path, provider_settings_path;
  std::optional<std::vector<std::string>> command;

  friend bool operator==(const ExecutionAgentInfo&, const ExecutionAgentInfo&) = default;
};

struct ScheduledExecution {
  std::string id;
  std::string task_id;
  ExecutionStatus status = ExecutionStatus::kPending;
  ExecutionTrigger trigger = ExecutionTrigger::kSchedule;
  uint32_t attempt = 1;
  Instant scheduled_for;
  std::optional<Instant> started_at;
  std::optional<Instant> finished_at;
  std::optional<int32_t> exit_code;
  std::optional<std::string> error_message;
  std::optional<std::string> output_log_path;
  std::optional<ExecutionAgentInfo> agent;

  friend bool operator==(const ScheduledExecution&, const ScheduledExecution&) = default;
};

// Texts of the enumerations.
std::string_view task_status_text(TaskStatus);
std::string_view task_kind_text(TaskKind);
std::string_view schedule_kind_text(ScheduleKind);
std::string_view condition_kind_text(ConditionKind);
std::string_view prompt_delivery_text(PromptDelivery);
std::string_view execution_status_text(ExecutionStatus);
std::string_view execution_trigger_text(ExecutionTrigger);
// completed, failed, cancelled, skipped or launched.
bool is_finished_status(ExecutionStatus);

// How read errors may speak of the input. Requests get the value at fault
// named ("unknown variant `hourly`"); state files, whose errors are logged,
// name only keys, never values.
enum class ReadMode { kRequest, kFile };

// Readers from an already parsed value. On failure they return nullopt and
// set `error`; no partial record survives.
std::optional<ScheduledTask> read_scheduled_task(const Json& value, std::string* error,
                                                 ReadMode mode = ReadMode::kRequest);
std::optional<Schedule> read_schedule(const Json& value, std::string* error, ReadMode mode = ReadMode::kRequest);
std::optional<Condition> read_condition(const Json& value, std::string* error, ReadMode mode = ReadMode::kRequest);
std::optional<RetryPolicy> read_retry_policy(const Json& value, std::string* error,
                                             ReadMode mode = ReadMode::kRequest);
std::optional<ShellSpec> read_shell_spec(const Json& value, std::string* error, ReadMode mode = ReadMode::kRequest);
std::optional<AgentLaunchSpec> read_agent_launch_spec(const Json& value, std::string* error,
                                                      ReadMode mode = ReadMode::kRequest);
std::optional<SkillFile> read_skill_file(const Json& value, std::string* error, ReadMode mode = ReadMode::kRequest);
std::optional<ScheduledExecution> read_scheduled_execution(const Json& value, std::string* error,
                                                           ReadMode mode = ReadMode::kRequest);
std::optional<TaskStatus> read_task_status(const Json& value, std::string* error, ReadMode mode = ReadMode::kRequest);
std::optional<TaskKind> read_task_kind(const Json& value, std::string* error, ReadMode mode = ReadMode::kRequest);
std::optional<PromptDelivery> read_prompt_delivery(const Json& value, std::string* error,
                                                   ReadMode mode = ReadMode::kRequest);

// Readers from JSON text with the same rules; the text is parsed strictly
// (a repeated key fails, naming it).
std::optional<ScheduledTask> read_scheduled_task_text(std::string_view text, std::string* error);
std::optional<ScheduledExecution> read_scheduled_execution_text(std::string_view text, std::string* error);

// The documents `tasks.json` and `executions.json`: an object with "version"
// (required, unsigned 32-bit, value ignored) and the list (absent: empty), or
// the same two values as an array. Errors name keys, never values.
std::optional<std::vector<ScheduledTask>> read_tasks_document(std::string_view text, std::string* error);
std::optional<std::vector<ScheduledExecution>> read_executions_document(std::string_view text, std::string* error);

// File form: every key in its declared order, absent values as null, "type"
// first in tagged objects.
OrderedJson scheduled_task_to_file_json(const ScheduledTask& task);
OrderedJson scheduled_execution_to_file_json(const ScheduledExecution& execution);
// The documents, pretty-printed with two spaces and ending in a line feed.
std::string write_tasks_document(const std::vector<ScheduledTask>& tasks);
std::string write_executions_document(const std::vector<ScheduledExecution>& executions);

// The same documents from writers that keep what they wrote: each call gives
// exactly the bytes of the functions above, and encodes again only what
// differs from the records of the previous call (the store writes the
// executions document on every change of a run). `generation()` changes
// exactly when a call's text differs from the previous call's.
class TasksDocumentWriter {
 public:
  const std::string& write(const std::vector<ScheduledTask>& tasks);
  uint64_t generation() const { return generation_; }

 private:
  std::vector<ScheduledTask> tasks_;
  std::string text_;
  bool valid_ = false;
  uint64_t generation_ = 0;
};

class ExecutionsDocumentWriter {
 public:
  const std::string& write(const std::vector<ScheduledExecution>& executions);
  // The text for a caller that, since the last call, changed only the
  // records at `changed` and appended records after the last call's ones:
  // no other record is looked at, so a change made behind the caller's back
  // shows only after the next write().
  const std::string& write_changed(const std::vector<ScheduledExecution>& executions,
                                   const std::vector<size_t>& changed);
  uint64_t generation() const { return generation_; }

 private:
  struct Entry {
    ScheduledExecution record;
    std::string text;  // the record as an element of the document's list
  };
  // Puts the entries in the order of `executions`, an entry for each (the
  // last call's for the same id where there is one).
  void align(const std::vector<ScheduledExecution>& executions);
  // Brings the entry at `k` up to date with its record; `dirty` becomes `k`
  // when its text changed and it lies before.
  void refresh(const std::vector<ScheduledExecution>& executions, size_t k, size_t& dirty);
  // The document of the `count` entries, its text kept before `dirty`.
  const std::string& compose(size_t count, size_t last_count, size_t dirty);
  std::vector<Entry> entries_;  // in the order of the last call
  // The last call's text, and where each entry's part of it (its separator
  // and text) begins, with the end of the last part after them.
  std::string text_;
  std::vector<size_t> starts_;
  bool valid_ = false;
  uint64_t generation_ = 0;
};

// In-memory forms for method results (keys sorted as every free-form object).
Json write_condition_json(const Condition& condition);
Json scheduled_execution_to_json(const ScheduledExecution& execution);
Json execution_agent_info_to_json(const ExecutionAgentInfo& info);

}  // namespace qm::scheduled_tasks
