/*
 * Holds tasks and their runs in memory and mirrors both lists to disk as whole documents. Loading
 * parses the two files, settles what a restart left behind and queues runs for missed times; only
 * then do persists write anything. Each persist has a writer render the list, and the file is
 * replaced only when the text's generation or the file's identity no longer matches the last
 * write. Functions that change a run's agent data follow one path: edit the list, persist, then
 * emit an event. The descriptors of replaced files collect in the store until a caller takes them.
 */
#include "scheduled_tasks/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <utility>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "scheduled_tasks/schedule.h"

namespace qm::scheduled_tasks {
namespace {

constexpr const char* kInterruptedMessage = "Interrupted because the server stopped while the task was running.";

void log_store(const std::string& message) { log_line("scheduled tasks: " + message); }

// Reads a document without blocking on something that is not a file (a
// FIFO put in its place would hold the store lock forever). 0 or an errno;
// -1 for a special file.
int read_document_file(const std::string& path, std::string& out) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return errno;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return errno;
  // Opening a directory read-only succeeds, so it has to be told apart here; EISDIR gives the log
  // a proper system message, where -1 has no errno text.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return -1;
  out.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal that interrupts the read before any data arrived is no failure; the same read is
      // tried again. On other errors `out` may already hold part of the file, so callers must look
      // at the result first.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<size_t>(n));
  }
}

// True for a zero-length file too, because all_of holds on an empty range.
bool is_blank_document(const std::string& text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; });
}

// One document's part of the load. Returns the list read, or none (the list
// stays empty); problems go to `problems`; `keep` is set when the file
// exists but must not be written over.
template <typename T, typename Reader>
std::optional<std::vector<T>> load_document(const std::string& path, Reader reader, std::vector<std::string>& problems,
                                            bool& keep) {
  std::string text;
  const int err = read_document_file(path, text);
  // An absent document is the normal first start: no problem is reported and `keep` stays false,
  // so the persist that ends the load can create it.
  if (err == ENOENT) return std::nullopt;
  if (err != 0) {
    problems.push_back("failed to read " + path + ": " +
                       (err == -1 ? std::string("not a regular file") : system_error_text(err)) +
                       " (the file is kept and not written over)");
    keep = true;
    return std::nullopt;
  }
  // A blank file counts as an empty list, not as corruption: it is neither moved aside nor
  // reported, and a later persist may replace it.
  if (is_blank_document(text)) return std::nullopt;
  std::string why;
  auto list = reader(text, &why);
  if (list) return list;
  // Moving the file frees its path, so `keep` stays false and the next persist writes a fresh
  // document there. Only when the move fails does the corrupt file still occupy the path, and then
  // `keep` protects it.
  const std::string moved = quarantine_corrupt_store_file(path);
  if (moved.empty()) {
    problems.push_back(path + " is corrupt and could not be moved aside (the file is kept and not written over): " + why);
    keep = true;
  } else {
    problems.push_back(path + " is corrupt and was moved to " + moved + ": " + why);
  }
  return std::nullopt;
}

// The file's identity as the store keeps it; false when it cannot be seen.
bool file_identity(const std::string& path, WrittenDocument& out) {
  struct stat st;
  // lstat does not follow links, so a symbolic link at the path has no identity and can never pass
  // for the file written last.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<int64_t>(st.st_size);
  // The change time is recorded beside the modification time because a program can set the latter
  // back after an edit, while the kernel updates the former itself.
  out.changed_seconds = static_cast<int64_t>(st.st_ctim.tv_sec);
  out.changed_nanos = static_cast<int64_t>(st.st_ctim.tv_nsec);
  out.modified_seconds = static_cast<int64_t>(st.st_mtim.tv_sec);
  out.modified_nanos = static_cast<int64_t>(st.st_mtim.tv_nsec);
  return true;
}

// Whether the file still is the one written last with the text of this
// generation.
bool still_written(const std::string& path, const WrittenDocument& written, uint64_t generation) {
  // The generation is compared first, so new text is recognised without touching the file system;
  // the file is examined only when the text is unchanged.
  if (!written.known || written.generation != generation) return false;
  WrittenDocument now;
  return file_identity(path, now) && now.device == written.device && now.inode == written.inode &&
         now.size == written.size && now.changed_seconds == written.changed_seconds &&
         now.changed_nanos == written.changed_nanos && now.modified_seconds == written.modified_seconds &&
         now.modified_nanos == written.modified_nanos;
}

// At most this many replaced files stay open between two takes.
constexpr size_t kMaxReplacedDocuments = 8;

// The regular file at `path`, opened to be held while it is replaced.
ScopedFd open_to_hold(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ScopedFd();
  // The path may have come to name something else since the lstat. O_NOFOLLOW rejects a link,
  // O_NONBLOCK keeps a FIFO from stalling the open, and the fstat below checks what was really
  // opened.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.ok() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) fd.reset();
  return fd;
}

// Brings one file up to date with `bytes`, or returns early when it already is. Failures are only
// logged, so the caller goes on to the other document and the change stays in memory.
void persist_document(ScheduledTaskStore& store, const char* name, const char* what, const std::string& bytes,
                      uint64_t generation, WrittenDocument& written) {
  const std::string path = join_path(store.directory, name);
  if (still_written(path, written, generation)) return;
  // Cleared before the first step that can fail: on an early return the next persist finds nothing
  // known and writes again, even if the text has not changed.
  written.known = false;
  if (auto refused = ensure_scheduled_task_dirs(store.directory)) {
    log_store(std::string("failed to persist ") + what + ": " + *refused);
    return;
  }
  // Has to come before the write, since afterwards the path names the new file. The open
  // descriptor keeps the old file's blocks allocated, which puts off the cost of freeing them. On
  // a first write there is nothing to hold.
  ScopedFd replaced = open_to_hold(path);
  if (int err = write_file_atomically(path, bytes, 0600); err != 0) {
    log_store(std::string("failed to persist ") + what + ": failed to write " + path + ": " + system_error_text(err));
    return;
  }
  written.generation = generation;
  // If the new file cannot be examined, `known` stays false and the next persist simply writes
  // once more.
  written.known = file_identity(path, written);
  if (replaced.ok()) {
    // A caller that never takes the held files must not pile up descriptors: with eight held, the
    // ninth pushes out the oldest, which is closed right here.
    if (store.replaced_documents.size() >= kMaxReplacedDocuments) {
      store.replaced_documents.erase(store.replaced_documents.begin());
    }
    store.replaced_documents.push_back(std::move(replaced));
  }
}

bool task_exists(const ScheduledTaskStore& store, const std::string& task_id) {
  return std::any_of(store.tasks.begin(), store.tasks.end(), [&](const ScheduledTask& t) { return t.id == task_id; });
}

}  // namespace

Instant SystemClock::now() const {
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return Instant{static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

// Both fields stay empty when the run has recorded neither a terminal nor a process group yet.
StopTarget stop_target(const RunningExecution& running) {
  StopTarget target;
  if (running.terminal_id) {
    target.terminal_id = running.terminal_id;
  } else if (running.process_group) {
    target.process_group = running.process_group;
  }
  return target;
}

void wake_scheduler(WakeSignal& wake) {
  {
    // The flag is set under the mutex so that a waiter testing it under the same mutex cannot miss
    // the wake between its test and its sleep. Notifying after the release spares the woken thread
    // from blocking on a mutex still held.
    std::lock_guard<std::mutex> guard(wake.mutex);
    wake.flag = true;
  }
  wake.cv.notify_all();
}

std::string resolve_scheduled_tasks_dir() {
  if (auto dir = env_nonempty("QUILLMORET_SCHEDULED_TASKS_DIR")) return *dir;
  if (auto home = env_nonempty("HOME")) return join_path(join_path(*home, ".quillmoret"), "scheduled-tasks");
  return join_path(temp_dir(), "quillmoret-scheduled-tasks");
}

// No event sink is set here; until one is, emit_scheduled_task_event returns without doing
// anything.
std::shared_ptr<ScheduledTaskStore> new_scheduled_task_store(std::string directory) {
  auto store = std::make_shared<ScheduledTaskStore>();
  store->directory = std::move(directory);
  store->clock = std::make_shared<SystemClock>();
  store->wake = std::make_shared<WakeSignal>();
  return store;
}

std::optional<std::string> ensure_scheduled_task_dirs(const std::string& directory) {
  if (directory.empty()) return std::string("no scheduled-tasks folder");
  // The order matters: `logs` lies inside the folder, which therefore has to be checked or created
  // first.
  for (const std::string& dir : {directory, join_path(directory, "logs")}) {
    std::string why;
    if (!ensure_private_dir(dir, &why)) return "failed to create " + dir + ": " + why;
  }
  return std::nullopt;
}

void load_scheduled_task_store(ScheduledTaskStore& store) {
  // Returning here leaves `loaded` false, so later persists write nothing and changes live in
  // memory only.
  if (auto refused = ensure_scheduled_task_dirs(store.directory)) {
    log_store(*refused);
    log_store("loaded 0 task(s) from " + store.directory);
    return;
  }
  std::vector<std::string> problems;
  if (auto tasks = load_document<ScheduledTask>(join_path(store.directory, "tasks.json"), read_tasks_document,
                                                problems, store.keep_tasks_file)) {
    store.tasks = std::move(*tasks);
  }
  if (auto executions = load_document<ScheduledExecution>(join_path(store.directory, "executions.json"),
                                                          read_executions_document, problems,
                                                          store.keep_executions_file)) {
    store.executions = std::move(*executions);
  }
  // Must be set before the persist below, which returns at once while it is false.
  store.loaded = true;
  // Read once, so that finish times, due checks and next run times of this load all rest on the
  // same moment.
  const Instant now = store.clock->now();

  // No terminal survives a restart; runs whose task is gone leave with it.
  std::vector<std::string> orphaned;
  // Needs the tasks loaded already, because task_exists searches them. Ids are collected first and
  // erased after the loop, since erasing inside it would invalidate the iteration. Only a record
  // that still held a terminal reference is tested for a missing task.
  for (ScheduledExecution& e : store.executions) {
    if (e.status == ExecutionStatus::kRunning) {
      e.status = ExecutionStatus::kFailed;
      e.finished_at = now;
      e.error_message = kInterruptedMessage;
    }
    if (e.agent && e.agent->terminal_id) {
      e.agent->terminal_id.reset();
      if (!task_exists(store, e.task_id)) orphaned.push_back(e.id);
    }
  }
  if (!orphaned.empty()) {
    std::erase_if(store.executions, [&](const ScheduledExecution& e) {
      return std::find(orphaned.begin(), orphaned.end(), e.id) != orphaned.end();
    });
    for (const std::string& id : orphaned) remove_run_log(store.directory, id);
  }

  std::vector<ScheduledExecution> catch_ups;
  // Gives each overdue active task at most one catch-up run, however many times were missed.
  // Example: with a stored next run of 09:00 on an hourly schedule and a load at 12:30, one run is
  // queued for 09:00, and the next time is computed from 12:30, so 10:00, 11:00 and 12:00 get no
  // runs of their own.
  for (ScheduledTask& task : store.tasks) {
    if (task.status != TaskStatus::kActive) {
      task.next_run_at.reset();
      continue;
    }
    const absl::TimeZone zone = resolve_task_time_zone(task.timezone);
    // Without a stored time nothing is known to have been missed, so the task only gets its next
    // time and no catch-up.
    if (!task.next_run_at) {
      task.next_run_at = compute_next_run_at(task.schedule, now, zone);
      continue;
    }
    // A time equal to `now` counts as due.
    if (*task.next_run_at > now) continue;
    // A run still pending from before the restart, whatever its trigger, already stands for the
    // missed time; a second one would run the task twice.
    const bool pending = std::any_of(store.executions.begin(), store.executions.end(), [&](const ScheduledExecution& e) {
      return e.task_id == task.id && e.status == ExecutionStatus::kPending;
    });
    if (!pending) catch_ups.push_back(new_scheduled_execution(task.id, ExecutionTrigger::kCatchUp, *task.next_run_at, 1));
    task.next_run_at = compute_next_run_at(task.schedule, now, zone);
  }
  for (ScheduledExecution& e : catch_ups) store.executions.push_back(std::move(e));
  persist_scheduled_task_store(store);

  if (!problems.empty()) {
    std::string joined;
    for (size_t i = 0; i < problems.size(); ++i) joined += (i ? "; " : "") + problems[i];
    log_store(joined);
  }
  log_store("loaded " + std::to_string(store.tasks.size()) + " task(s) from " + store.directory);
}

namespace {

// A null `changed_executions` asks for a full rendering of the executions. The tasks are rendered
// in full either way, as the index list covers executions only.
void persist_store(ScheduledTaskStore& store, const std::vector<size_t>* changed_executions) {
  if (!store.loaded) return;
  if (!store.keep_tasks_file) {
    const std::string& text = store.tasks_writer.write(store.tasks);
    // The generation is read after write() has returned, so it belongs to the text passed along
    // with it.
    persist_document(store, "tasks.json", "tasks", text, store.tasks_writer.generation(), store.written_tasks);
  }
  if (!store.keep_executions_file) {
    const std::string& text = changed_executions
                                  ? store.executions_writer.write_changed(store.executions, *changed_executions)
                                  : store.executions_writer.write(store.executions);
    persist_document(store, "executions.json", "executions", text, store.executions_writer.generation(),
                     store.written_executions);
  }
}

}  // namespace

void persist_scheduled_task_store(ScheduledTaskStore& store) { persist_store(store, nullptr); }

void persist_scheduled_task_store(ScheduledTaskStore& store, const std::vector<size_t>& changed_executions) {
  persist_store(store, &changed_executions);
}

// Keep the result in a variable that outlives the lock guard: a discarded result closes the files
// on the spot, with the store lock still held.
std::vector<ScopedFd> take_replaced_documents(ScheduledTaskStore& store) {
  return std::exchange(store.replaced_documents, {});
}

std::string quarantine_corrupt_store_file(const std::string& path) { return move_state_file_aside(path); }

// Dropping other characters keeps separators and dots out of the name, so the path stays directly
// under `logs`: "../a_1" becomes "a1.log". Ids that differ only in dropped characters would share
// a log; the UUIDs made by new_scheduled_execution pass unchanged.
std::string run_log_path(const std::string& directory, const std::string& execution_id) {
  std::string name;
  for (char c : execution_id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') name += c;
  }
  return join_path(join_path(directory, "logs"), name + ".log");
}

void remove_run_log(const std::string& directory, const std::string& execution_id) {
  ::unlink(run_log_path(directory, execution_id).c_str());
}

// Only builds the record; the caller appends it to the store and persists.
ScheduledExecution new_scheduled_execution(const std::string& task_id, ExecutionTrigger trigger,
                                           const Instant& scheduled_for, uint32_t attempt) {
  ScheduledExecution e;
  e.id = new_uuid_v4();
  e.task_id = task_id;
  e.status = ExecutionStatus::kPending;
  e.trigger = trigger;
  e.attempt = attempt;
  e.scheduled_for = scheduled_for;
  return e;
}

// The pointer leads into the vector, so adding or erasing elements can invalidate it; look the id
// up again after such a change. Null when the id is absent. The same holds for find_execution.
ScheduledTask* find_task(std::vector<ScheduledTask>& tasks, const std::string& id) {
  auto it = std::find_if(tasks.begin(), tasks.end(), [&](const ScheduledTask& t) { return t.id == id; });
  return it == tasks.end() ? nullptr : &*it;
}

ScheduledExecution* find_execution(std::vector<ScheduledExecution>& executions, const std::string& id) {
  auto it = std::find_if(executions.begin(), executions.end(), [&](const ScheduledExecution& e) { return e.id == id; });
  return it == executions.end() ? nullptr : &*it;
}

// Takes the latest stage the run has reached: scheduled for 09:00, started 09:01 and finished
// 09:10 gives 09:10, while a run still pending gives 09:00. A run cancelled before it started
// counts from its cancellation, which sets the finish time.
Instant execution_recency_time(const ScheduledExecution& e) {
  if (e.finished_at) return *e.finished_at;
  if (e.started_at) return *e.started_at;
  return e.scheduled_for;
}

bool is_finished_run_of_task(const std::string& task_id, const ScheduledExecution& e) {
  return e.task_id == task_id && is_finished_status(e.status);
}

// Fields absent from the update keep their value, so a caller can send just a summary without
// losing the terminal. It follows that a merge cannot clear a field; terminal references are reset
// directly elsewhere. A new field of the struct needs its own line here, or updates to it are
// dropped silently.
void merge_agent_info(ExecutionAgentInfo& target, const ExecutionAgentInfo& update) {
  auto merge = [](auto& to, const auto& from) {
    if (from) to = from;
  };
  merge(target.run_id, update.run_id);
  merge(target.provider_session_id, update.provider_session_id);
  merge(target.worktree_path, update.worktree_path);
  merge(target.branch, update.branch);
  merge(target.base_branch, update.base_branch);
  merge(target.summary, update.summary);
  merge(target.terminal_id, update.terminal_id);
  merge(target.launch_id, update.launch_id);
  merge(target.provider, update.provider);
  merge(target.repository_path, update.repository_path);
  merge(target.execution_context_id, update.execution_context_id);
  merge(target.history_path, update.history_path);
  merge(target.history_root_path, update.history_root_path);
  merge(target.session_log_path, update.session_log_path);
  merge(target.provider_home_path, update.provider_home_path);
  merge(target.provider_settings_path, update.provider_settings_path);
  merge(target.command, update.command);
}

// Manual runs stay pending, and a run already executing is not touched. Changes only the list, so
// persisting is left to the caller.
void cancel_pending_runs_of_task(std::vector<ScheduledExecution>& executions, const std::string& task_id,
                                 const Instant& now) {
  for (ScheduledExecution& e : executions) {
    if (e.task_id == task_id && e.status == ExecutionStatus::kPending && e.trigger != ExecutionTrigger::kManual) {
      e.status = ExecutionStatus::kCancelled;
      e.finished_at = now;
      e.error_message = "Cancelled because the task was paused.";
    }
  }
}

std::string scheduler_owner_id(const std::string& task_id) { return "scheduler:" + task_id; }

bool is_cancel_requested(const ScheduledTaskStore& store, const std::string& execution_id) {
  auto it = store.running.find(execution_id);
  // An id missing from the running set answers true: its run is over, so whoever still asks on its
  // behalf should stop as well.
  return it == store.running.end() || it->second.cancel_requested;
}

void update_execution_agent_info(ScheduledTaskStore& store, const std::string& execution_id,
                                 const ExecutionAgentInfo& update) {
  // The running entry gets the terminal as well because stop_target reads it from there, not from
  // the execution record. This happens even when no record is found below.
  if (auto it = store.running.find(execution_id); it != store.running.end() && update.terminal_id) {
    it->second.terminal_id = update.terminal_id;
  }
  ScheduledExecution* e = find_execution(store.executions, execution_id);
  if (!e) return;
  if (!e->agent) e->agent = ExecutionAgentInfo{};
  merge_agent_info(*e->agent, update);
  persist_scheduled_task_store(store);
  emit_scheduled_task_event(store, "executionUpdated", e->task_id, e->id);
}

void clear_execution_terminal_refs(ScheduledTaskStore& store, const std::string& terminal_id) {
  std::vector<std::pair<std::string, std::string>> changed;
  std::vector<std::string> orphaned;
  for (ScheduledExecution& e : store.executions) {
    if (e.agent && e.agent->terminal_id && *e.agent->terminal_id == terminal_id) {
      e.agent->terminal_id.reset();
      // Copies of the ids, because the record itself may be erased before the events go out.
      changed.emplace_back(e.task_id, e.id);
      // A run still executing keeps its record even when its task is gone. The load needs no such
      // test, as it has already turned running records into failed ones.
      if (is_finished_status(e.status) && !task_exists(store, e.task_id)) orphaned.push_back(e.id);
    }
  }
  // No match means no write and no events.
  if (changed.empty()) return;
  if (!orphaned.empty()) {
    std::erase_if(store.executions, [&](const ScheduledExecution& e) {
      return std::find(orphaned.begin(), orphaned.end(), e.id) != orphaned.end();
    });
    for (const std::string& id : orphaned) remove_run_log(store.directory, id);
  }
  persist_scheduled_task_store(store);
  // Sent after the persist, and also for the records just erased, so a listener may look up an id
  // that no longer exists.
  for (const auto& [task_id, id] : changed) emit_scheduled_task_event(store, "executionUpdated", task_id, id);
}

void emit_scheduled_task_event(const ScheduledTaskStore& store, std::string_view kind, const std::string& task_id,
                               const std::optional<std::string>& execution_id) {
  // Two tests, since the pointer may be null and the sink it points to may itself be empty. The
  // sink is called with the store lock held, so it must not take that lock again: std::mutex is
  // not recursive.
  if (!store.event_sink || !*store.event_sink) return;
  Json event = Json::object();
  event["kind"] = std::string(kind);
  event["taskId"] = task_id;
  event["executionId"] = execution_id ? Json(*execution_id) : Json(nullptr);
  (*store.event_sink)(std::string(), event);
}

}  // namespace qm::scheduled_tasks
