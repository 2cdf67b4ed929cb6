// The scheduled-task store: every task and every run of a task, the runs
// executing now, and their mirror on disk (`tasks.json`, `executions.json`
// and one log per run under `logs`). One mutex, `lock`, guards all of it;
// every function below that takes the store expects that lock held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/scoped_fd.h"
#include "scheduled_tasks/instant.h"
#include "scheduled_tasks/records.h"
#include "wire/notification_sink.h"

namespace qm::scheduled_tasks {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// The system's real-time clock.
class SystemClock : public Clock {
 public:
  Instant now() const override;
};

// One entry of the running set: exists exactly while its execution runs.
struct RunningExecution {
  std::string task_id;
  std::optional<std::string> terminal_id;  // agent runs
  std::optional<int32_t> process_group;    // shell runs, while the leader is unreaped
  bool cancel_requested = false;
};

// What a stop acts on: the terminal when set, else the process group.
struct StopTarget {
  std::optional<std::string> terminal_id;
  std::optional<int32_t> process_group;
};
StopTarget stop_target(const RunningExecution& running);

// Wakes the scheduler thread. Its mutex is taken only after the store lock
// or with no store lock held.
struct WakeSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool flag = false;
};
void wake_scheduler(WakeSignal& wake);

// What a store file was last replaced with (the generation of its writer's
// text), and that file's identity: a persist leaves a document alone while
// both still hold.
struct WrittenDocument {
  uint64_t generation = 0;
  bool known = false;
  uint64_t device = 0, inode = 0;
  int64_t size = -1, changed_seconds = 0, changed_nanos = 0, modified_seconds = 0, modified_nanos = 0;
};

class ScheduledTaskStore {
 public:
  std::mutex lock;
  std::string directory;
  std::vector<ScheduledTask> tasks;
  std::vector<ScheduledExecution> executions;
  std::shared_ptr<Clock> clock;
  std::unordered_map<std::string, RunningExecution> running;
  std::shared_ptr<WakeSignal> wake;
  std::shared_ptr<NotificationSink> event_sink;
  // False until the load has read the documents: nothing is written before.
  bool loaded = false;
  // A document that existed but could not be read (or set aside) is never
  // written over for the rest of the process.
  bool keep_tasks_file = false;
  bool keep_executions_file = false;
  WrittenDocument written_tasks, written_executions;
  TasksDocumentWriter tasks_writer;
  ExecutionsDocumentWriter executions_writer;
  // Files that persists replaced, still open: the file system gets their
  // room back when they are closed (take_replaced_documents), after the
  // change was announced, instead of in the rename that replaced them.
  std::vector<ScopedFd> replaced_documents;
};

// The store folder: QUILLMORET_SCHEDULED_TASKS_DIR when set and not empty,
// else ~/.quillmoret/scheduled-tasks, else quillmoret-scheduled-tasks in the
// temporary folder. Touches no file.
std::string resolve_scheduled_tasks_dir();

// An empty, unloaded store on the system clock. Touches no file.
std::shared_ptr<ScheduledTaskStore> new_scheduled_task_store(std::string directory);

// Makes sure the folder and its `logs` are private folders of ours (created
// 0700 when absent; an existing one must be a real directory owned by this
// user without group or other bits, and is never chmod-ed). Returns the
// refusal's text, or nothing.
std::optional<std::string> ensure_scheduled_task_dirs(const std::string& directory);

// Reads both documents, fails interrupted runs, makes catch-up runs, writes
// the store back and logs what it found. Called once by the daemon.
void load_scheduled_task_store(ScheduledTaskStore& store);

// Writes each document whose text differs from the one last written, or
// whose file is no longer the one written then (nothing before the load);
// failures are logged per file, and a failed document is written again by
// the next persist.
void persist_scheduled_task_store(ScheduledTaskStore& store);
// The same for a caller that, since the last persist, changed only the
// executions at `changed_executions` and appended any after them; other
// executions are not looked at (a full persist afterwards catches up with
// changes nobody announced).
void persist_scheduled_task_store(ScheduledTaskStore& store, const std::vector<size_t>& changed_executions);

// The files replaced since the last call, for the caller to close once it
// has released the store lock.
std::vector<ScopedFd> take_replaced_documents(ScheduledTaskStore& store);

// Moves an unparsable document aside ("<name>.corrupt-<seconds>", then
// "-2", "-3", ...). Returns the new path, or empty when it stayed in place.
std::string quarantine_corrupt_store_file(const std::string& path);

// <folder>/logs/<the id's ASCII letters, digits and "-">.log
std::string run_log_path(const std::string& directory, const std::string& execution_id);
void remove_run_log(const std::string& directory, const std::string& execution_id);

// Helpers on the lists.
ScheduledExecution new_scheduled_execution(const std::string& task_id, ExecutionTrigger trigger,
                                           const Instant& scheduled_for, uint32_t attempt);
ScheduledTask* find_task(std::vector<ScheduledTask>& tasks, const std::string& id);
ScheduledExecution* find_execution(std::vector<ScheduledExecution>& executions, const std::string& id);
Instant execution_recency_time(const ScheduledExecution& execution);
bool is_finished_run_of_task(const std::string& task_id, const ScheduledExecution& execution);
void merge_agent_info(ExecutionAgentInfo& target, const ExecutionAgentInfo& update);
// Pending non-manual runs of the task become cancelled ("Cancelled because
// the task was paused."); no event.
void cancel_pending_runs_of_task(std::vector<ScheduledExecution>& executions, const std::string& task_id,
                                 const Instant& now);
// "scheduler:<task id>": the owner of the terminals of the task's agent runs.
std::string scheduler_owner_id(const std::string& task_id);

// Running set, agent records and events.
bool is_cancel_requested(const ScheduledTaskStore& store, const std::string& execution_id);
void update_execution_agent_info(ScheduledTaskStore& store, const std::string& execution_id,
                                 const ExecutionAgentInfo& update);
// Clears every record's reference to the terminal; an execution whose task
// no longer exists leaves the history with its log at that moment.
void clear_execution_terminal_refs(ScheduledTaskStore& store, const std::string& terminal_id);
void emit_scheduled_task_event(const ScheduledTaskStore& store, std::string_view kind, const std::string& task_id,
                               const std::optional<std::string>& execution_id);

}  // namespace qm::scheduled_tasks
