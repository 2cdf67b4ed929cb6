/*
 * Answers the requests on scheduled tasks and their runs, each giving a JSON result or a typed
 * failure. A save is parsed, normalized, validated and only then merged with the stored record.
 * Changes to the stored tasks and runs happen under the store lock and are followed by persisting
 * and an event; saving, pausing, resuming and queueing also wake the scheduler. The functions that
 * go on to terminals or agent sessions copy what they need under the store lock and release it
 * before taking the other locks.
 */
#include "scheduled_tasks/rpc.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <utility>

#include "base/paths.h"
#include "base/scoped_fd.h"
#include "base/text.h"
#include "base/unicode_case.h"
#include "scheduled_tasks/runner.h"
#include "scheduled_tasks/schedule.h"
#include "scheduled_tasks/zone.h"

namespace qm::scheduled_tasks {
namespace {

TaskReply task_not_found(const std::string& id) {
  return TaskReply::failure(TaskErrorKind::kNotFound, "scheduled task " + id + " was not found");
}
TaskReply execution_not_found(const std::string& id) {
  return TaskReply::failure(TaskErrorKind::kNotFound, "execution " + id + " was not found");
}
TaskReply invalid(std::string message) { return TaskReply::failure(TaskErrorKind::kInvalid, std::move(message)); }

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }
std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Text as a quoted string, the way errors show a value.
std::string quoted(const std::string& text) { return dump_json(Json(text)); }

// Only the fields of the schedule's kind count.
bool same_schedule(const Schedule& a, const Schedule& b) {
  if (a.kind != b.kind) return false;
  // A stale field of another kind must not count: two weekly schedules that differ only in
  // `seconds` are equal here, though operator== tells them apart. A save relies on this to keep
  // the stored next run.
  switch (a.kind) {
    case ScheduleKind::kOnce:
      return a.at == b.at;
    case ScheduleKind::kInterval:
      return a.seconds == b.seconds;
    case ScheduleKind::kDaily:
      return a.hour == b.hour && a.minute == b.minute;
    case ScheduleKind::kWeekly:
      return a.weekday == b.weekday && a.hour == b.hour && a.minute == b.minute;
    case ScheduleKind::kMonthly:
      return a.day == b.day && a.hour == b.hour && a.minute == b.minute;
    case ScheduleKind::kCron:
      return a.expression == b.expression;
  }
  return false;
}

// Counted from the `now` passed in, in the task's own zone. The result may be empty, and the
// callers store it in next_run_at as it is.
std::optional<Instant> next_run_from(const ScheduledTask& task, const Instant& now) {
  return compute_next_run_at(task.schedule, now, resolve_task_time_zone(task.timezone));
}

// Returns the message for the first broken rule, or nullopt when the schedule is acceptable.
// Fields that belong to other kinds are not looked at.
std::optional<std::string> validate_schedule(const Schedule& s) {
  switch (s.kind) {
    case ScheduleKind::kOnce:
      // No comparison with the clock is made, so an instant in the past is accepted too.
      return std::nullopt;
    case ScheduleKind::kInterval:
      // The minimum itself is allowed; only a shorter interval is refused.
      if (s.seconds < kMinIntervalSeconds) {
        return "interval schedules must repeat at least every " + std::to_string(kMinIntervalSeconds) + " seconds";
      }
      return std::nullopt;
    case ScheduleKind::kWeekly:
      if (s.weekday < 1 || s.weekday > 7) return std::string("weekday must be between 1 (Sunday) and 7 (Saturday)");
      return validate_hour_minute(s.hour, s.minute);
    case ScheduleKind::kMonthly:
      // The range is fixed and no calendar is consulted, so 31 passes although some months are
      // shorter.
      if (s.day < 1 || s.day > 31) return std::string("day of month must be between 1 and 31");
      return validate_hour_minute(s.hour, s.minute);
    case ScheduleKind::kDaily:
      return validate_hour_minute(s.hour, s.minute);
    case ScheduleKind::kCron:
      if (!parse_cron_expression(s.expression)) return "cron expression " + quoted(s.expression) + " is invalid";
      return std::nullopt;
  }
  return std::nullopt;
}

// Checks run in order and the first failure is returned. The payload must be known to exist before
// the reference to it is bound.
std::optional<std::string> validate_agent(const ScheduledTask& task) {
  if (!task.agent) return std::string("agent tasks require an agent payload");
  const AgentLaunchSpec& a = *task.agent;
  if (is_blank(a.provider)) return std::string("agent.provider is required");
  // The emptiness test has to come first, because front() on an empty vector is undefined. The
  // same order protects the terminal arguments below.
  if (a.argv.empty() || is_blank(a.argv.front())) return std::string("agent.argv must start with the provider executable");
  // Only the two providers named here may leave out terminal arguments. The names are compared
  // exactly, so a different case or a surrounding space makes it another provider, which must
  // supply them.
  if (a.provider != "claude" && a.provider != "codex" &&
      (!a.terminal_argv || a.terminal_argv->empty() || is_blank(a.terminal_argv->front()))) {
    return "agent.terminalArgv must start with the " + a.provider + " executable";
  }
  // An empty flag list is fine with every delivery; a non-empty one has a place only where the
  // prompt travels as an argument.
  if (!a.prompt_flag.empty() && a.prompt_delivery != PromptDelivery::kArgument) {
    return std::string("agent.promptFlag only applies to argument prompt delivery");
  }
  for (const std::string& flag : a.prompt_flag) {
    // Process arguments are NUL-terminated, so a flag with a NUL inside would be cut short at that
    // byte.
    if (flag.empty() || flag.find('\0') != std::string::npos) return std::string("agent.promptFlag is invalid");
  }
  for (const SkillFile& file : a.skill_files) {
    if (auto error = check_relative_path(file.relative_path)) return "agent.skillFiles: " + *error;
  }
  return std::nullopt;
}

std::optional<std::string> validate_shell(const ScheduledTask& task) {
  if (!task.shell) return std::string("shell tasks require a shell payload");
  if (is_blank(task.shell->command)) return std::string("shell.command must not be empty");
  // Trimmed for the test only, so that ` /tmp` counts as absolute despite its leading space. The
  // task keeps the text as it was given.
  if (task.shell->working_directory && trimmed(*task.shell->working_directory).starts_with("/")) {
    return std::string("shell.workingDirectory must be relative to the repository");
  }
  return std::nullopt;
}

// The pointers lead into the store's own list, so the caller must hold the store lock until this
// returns.
Json executions_json(const std::vector<const ScheduledExecution*>& list) {
  Json out = Json::array();
  for (const ScheduledExecution* e : list) out.push_back(scheduled_execution_to_json(*e));
  return out;
}

Json task_reply_json(const ScheduledTaskStore& store, const ScheduledTask& task) {
  Json out = Json::object();
  out["task"] = scheduled_task_to_json(store, task);
  return out;
}

// Splits a stop: process groups now (store lock held), terminals later.
std::vector<StopTarget> signal_groups_and_keep_terminals(const std::vector<StopTarget>& targets) {
  // A target with a terminal counts as a terminal even if it has a process group as well, and one
  // with neither is dropped. Groups signalled here are left out of the result, so the later stop
  // does not signal them twice.
  std::vector<StopTarget> terminals;
  for (const StopTarget& t : targets) {
    if (t.terminal_id) {
      terminals.push_back(t);
    } else if (t.process_group) {
      signal_process_group(*t.process_group, SIGTERM);
    }
  }
  return terminals;
}

}  // namespace

// The caller must hold the store lock, since this walks the store's executions and keeps pointers
// to them. Each call scans the whole list, so listing all tasks costs tasks times executions.
Json scheduled_task_to_json(const ScheduledTaskStore& store, const ScheduledTask& task) {
  // Starts from the stored form of the task and adds three keys derived from its runs.
  Json out(scheduled_task_to_file_json(task));
  std::vector<const ScheduledExecution*> running, pending;
  const ScheduledExecution* recent = nullptr;
  for (const ScheduledExecution& e : store.executions) {
    if (e.task_id != task.id) continue;
    if (e.status == ExecutionStatus::kRunning) {
      running.push_back(&e);
    } else if (e.status == ExecutionStatus::kPending) {
      pending.push_back(&e);
    } else if (is_finished_status(e.status) &&
               (!recent || execution_recency_time(e) >= execution_recency_time(*recent))) {
      // With equal times the later entry wins, because the test uses >=. Manual runs are appended
      // to the list, so of two such runs that is the one queued last.
      recent = &e;
    }
  }
  out["runningExecutions"] = executions_json(running);
  out["pendingExecutions"] = executions_json(pending);
  // A task with no finished run gets an explicit null, so the key is present in every reply.
  out["recentExecution"] = recent ? scheduled_execution_to_json(*recent) : Json(nullptr);
  return out;
}

// Returns the error text, or nullopt if the path may be used below a worktree. The text is judged
// after trimming, but the caller's path is not changed.
std::optional<std::string> check_relative_path(std::string_view path) {
  const std::string t = trimmed(path);
  if (t.empty()) return std::string("path must not be empty");
  if (t.front() == '/') return t + " must be relative";
  for (std::string_view component : path_components(t)) {
    // Whole components are compared, so a file name such as `notes..txt` passes.
    if (component == "..") return t + " must not escape the worktree";
  }
  return std::nullopt;
}

// Has to run before validate_scheduled_task, which tests for empty fields and a leading slash and
// does no trimming of its own for the id, name or repository path.
void normalize_scheduled_task(ScheduledTask& task) {
  task.id = trimmed(task.id);
  task.name = trimmed(task.name);
  // A path in home form must be expanded here, or validation would refuse it for lacking the
  // leading slash.
  task.repository_path = expand_home_path(trimmed(task.repository_path));
  if (task.timezone) {
    task.timezone = trimmed(*task.timezone);
    // A zone made only of blanks becomes absent; otherwise validation would look up an empty zone
    // name and reject the task.
    if (task.timezone->empty()) task.timezone.reset();
  }
  // Zero is raised to one here, which is why validation needs to test only the upper limit.
  if (task.max_concurrency == 0) task.max_concurrency = 1;
}

// Expects a normalized task and returns the first broken rule, or nullopt. It reads the file
// system for the repository, so the answer depends on the server's state at the time of the call.
std::optional<std::string> validate_scheduled_task(const ScheduledTask& task) {
  if (task.id.empty()) return std::string("task id is required");
  if (task.name.empty()) return std::string("task name is required");
  if (!task.repository_path.starts_with("/")) return std::string("repositoryPath must be an absolute path on the server");
  // The overload with an error code reports a failed lookup as "not a directory" instead of
  // throwing, so such a path ends in the same message.
  std::error_code ec;
  if (!std::filesystem::is_directory(task.repository_path, ec)) {
    return "repositoryPath " + task.repository_path + " does not exist on the server";
  }
  if (auto error = validate_schedule(task.schedule)) return error;
  if (task.timezone && !load_named_zone(*task.timezone)) return "unknown time zone " + quoted(*task.timezone);
  if (task.max_concurrency > kMaxConcurrencyLimit) {
    return "maxConcurrency must be between 1 and " + std::to_string(kMaxConcurrencyLimit);
  }
  const RetryPolicy& retry = task.retry_policy;
  if (retry.max_retries > kMaxRetriesLimit) {
    return "retryPolicy.maxRetries must be at most " + std::to_string(kMaxRetriesLimit);
  }
  const std::pair<const char*, double> delays[] = {{"initialDelaySeconds", retry.initial_delay_seconds},
                                                   {"backoffMultiplier", retry.backoff_multiplier},
                                                   {"maxDelaySeconds", retry.max_delay_seconds}};
  for (const auto& [name, value] : delays) {
    // The finiteness test is needed for NaN, which is not less than zero and would slip through
    // the comparison alone. Zero is allowed for all three values.
    if (!std::isfinite(value) || value < 0) return "retryPolicy." + std::string(name) + " must be a non-negative number";
  }
  // Only the payload that matches the task's kind is checked and required.
  return task.kind == TaskKind::kAgentLaunch ? validate_agent(task) : validate_shell(task);
}

// Call it without the store lock. A terminal takes precedence over a process group, and a target
// with neither is passed over.
void stop_run_targets(const RunHost& host, const std::vector<StopTarget>& targets) {
  for (const StopTarget& t : targets) {
    if (t.terminal_id) {
      shutdown_run_terminal(host, *t.terminal_id);
    } else if (t.process_group) {
      signal_process_group(*t.process_group, SIGTERM);
    }
  }
}

TaskReply list_scheduled_terminals(const RunHost& host, const std::string& caller) {
  std::vector<ScheduledExecution> copies;
  {
    // Whole records are copied so that the registry can be locked after this lock is gone; the two
    // are not held together.
    std::lock_guard<std::mutex> guard(host.store->lock);
    for (const ScheduledExecution& e : host.store->executions) {
      if (e.agent && e.agent->terminal_id) copies.push_back(e);
    }
  }
  Json list = Json::array();
  if (!copies.empty() && host.terminals) {
    auto registry = host.terminals->lock();
    for (const ScheduledExecution& e : copies) {
      auto owner = terminal::terminal_owner_client(*registry, *e.agent->terminal_id);
      // Shows terminals the caller already owns and those still owned by the scheduler for that
      // task. A terminal attached to another client, or one for which no owner is found, is left
      // out.
      if (owner && (*owner == caller || *owner == scheduler_owner_id(e.task_id))) {
        list.push_back(scheduled_execution_to_json(e));
      }
    }
  }
  Json out = Json::object();
  out["executions"] = std::move(list);
  return TaskReply::success(std::move(out));
}

// Hands a run's terminal from the scheduler to the caller. Locks are taken in the order agents,
// registry, terminal, after the store lock has been released; other code that nests them must keep
// to the same order to avoid a deadlock.
TaskReply attach_scheduled_terminal(const RunHost& host, const std::string& caller, const std::string& execution_id) {
  std::optional<ScheduledExecution> copy;
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    if (ScheduledExecution* e = find_execution(host.store->executions, execution_id)) copy = *e;
  }
  if (!copy) return TaskReply::failure(TaskErrorKind::kNotFound, "Scheduled execution was not found");
  if (!copy->agent || !copy->agent->terminal_id) {
    return invalid("This execution has no persistent terminal; its output is in the run log");
  }
  if (!host.agents || !host.terminals) return invalid("Terminal not found");
  // Held to the end of the function, so the terminal's owner and the session binding change within
  // one hold of this lock.
  std::lock_guard<std::mutex> agents(host.agents->lock);
  {
    auto registry = host.terminals->lock();
    auto found = terminal::find_terminal(*registry, *copy->agent->terminal_id);
    if (!found.ok()) return invalid(found.error());
    terminal::Terminal& term = *found.value();
    std::lock_guard<std::mutex> own(term.lock);
    if (term.exited) return invalid("Scheduled terminal has exited");
    // The present owner passes as well, so attaching the same terminal twice succeeds.
    if (term.owner_client_id != scheduler_owner_id(copy->task_id) && term.owner_client_id != caller) {
      return invalid("Scheduled terminal is attached to another workspace");
    }
    term.owner_client_id = caller;
  }
  // The provider session bound to the terminal goes with it, so that the
  // new owner can follow and resume the agent's session.
  if (auto binding = host.agents->bindings.find(*copy->agent->terminal_id); binding != host.agents->bindings.end()) {
    binding->second.owner_client_id = caller;
  }
  Json out = Json::object();
  out["execution"] = scheduled_execution_to_json(*copy);
  return TaskReply::success(std::move(out));
}

Json list_scheduled_tasks(ScheduledTaskStore& store) {
  std::lock_guard<std::mutex> guard(store.lock);
  std::vector<std::pair<std::string, const ScheduledTask*>> order;
  order.reserve(store.tasks.size());
  // The lower-cased name is computed once per task instead of in every comparison. `Backup` and
  // `backup` get the same key, and the stable sort then leaves them in stored order.
  for (const ScheduledTask& t : store.tasks) order.emplace_back(unicode_to_lower(t.name), &t);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json tasks = Json::array();
  for (const auto& [key, task] : order) tasks.push_back(scheduled_task_to_json(store, *task));
  Json out = Json::object();
  out["tasks"] = std::move(tasks);
  out["serverTime"] = format_timestamp(store.clock->now());
  return out;
}

TaskReply save_scheduled_task(ScheduledTaskStore& store, const Json& value) {
  std::string why;
  // Parsing needs nothing from the store, so a malformed request is refused without waiting for
  // its lock.
  auto parsed = read_scheduled_task(value, &why, ReadMode::kRequest);
  if (!parsed) return invalid("task is invalid: " + why);
  ScheduledTask task = std::move(*parsed);

  std::lock_guard<std::mutex> guard(store.lock);
  normalize_scheduled_task(task);
  if (auto error = validate_scheduled_task(task)) return invalid(*error);
  const Instant now = store.clock->now();
  const bool active = task.status == TaskStatus::kActive;
  task.updated_at = now;
  // The id alone decides between creating and replacing. It has already been trimmed, so
  // surrounding spaces do not produce a second task.
  ScheduledTask* stored = find_task(store.tasks, task.id);
  if (!stored) {
    task.created_at = now;
    // Run times are the server's to keep: a last run sent with a new task is discarded, and a
    // replacement takes over the stored one.
    task.last_run_at.reset();
    task.next_run_at = active ? next_run_from(task, now) : std::nullopt;
    store.tasks.push_back(std::move(task));
    // Taken after push_back, which may move the elements and would leave an earlier pointer
    // dangling.
    stored = &store.tasks.back();
  } else {
    // The creation time in the request is ignored; `now` serves only if the stored record has
    // none.
    task.created_at = stored->created_at.value_or(now);
    task.last_run_at = stored->last_run_at;
    // Edits that leave the timing alone must not shift it: renaming an hourly task that is due in
    // five minutes keeps that time rather than counting afresh from now.
    const bool unchanged = same_schedule(task.schedule, stored->schedule) && task.timezone == stored->timezone &&
                           task.status == stored->status;
    if (!active) {
      task.next_run_at.reset();
    } else if (unchanged && stored->next_run_at) {
      task.next_run_at = stored->next_run_at;
    } else {
      task.next_run_at = next_run_from(task, now);
    }
    *stored = std::move(task);
  }
  // `task` has been moved from by now, so the id comes from the stored record. Any inactive status
  // leads here, even if the task was inactive before this save.
  if (!active) cancel_pending_runs_of_task(store.executions, stored->id, now);
  persist_scheduled_task_store(store);
  emit_scheduled_task_event(store, "taskSaved", stored->id, std::nullopt);
  // The scheduler may be waiting for a time that this save has just changed.
  if (store.wake) wake_scheduler(*store.wake);
  return TaskReply::success(task_reply_json(store, *stored));
}

TaskReply delete_scheduled_task(const RunHost& host, const std::string& id) {
  ScheduledTaskStore& store = *host.store;
  std::vector<StopTarget> terminals;
  {
    std::lock_guard<std::mutex> guard(store.lock);
    auto it = std::find_if(store.tasks.begin(), store.tasks.end(), [&](const ScheduledTask& t) { return t.id == id; });
    if (it == store.tasks.end()) return task_not_found(id);
    store.tasks.erase(it);
    std::vector<StopTarget> targets;
    for (auto& [execution_id, running] : store.running) {
      if (running.task_id != id) continue;
      // Set before any signal goes out, so the request is already on record when the process ends.
      running.cancel_requested = true;
      targets.push_back(stop_target(running));
    }
    std::vector<std::string> removed;
    std::erase_if(store.executions, [&](const ScheduledExecution& e) {
      // Runs with a terminal stay in the list after their task is gone, because listing and
      // attaching terminals both start from the execution record.
      if (e.task_id != id || (e.agent && e.agent->terminal_id)) return false;
      removed.push_back(e.id);
      return true;
    });
    // The ids were collected during the erase, since the records themselves no longer exist here.
    for (const std::string& execution_id : removed) remove_run_log(store.directory, execution_id);
    persist_scheduled_task_store(store);
    emit_scheduled_task_event(store, "taskDeleted", id, std::nullopt);
    terminals = signal_groups_and_keep_terminals(targets);
  }
  // Only terminals remain at this point, and they are shut down without the store lock.
  stop_run_targets(host, terminals);
  Json out = Json::object();
  out["deleted"] = true;
  out["id"] = id;
  return TaskReply::success(std::move(out));
}

// Only queues the run and wakes the scheduler; nothing is started here. The task's status is not
// consulted and its next run is not moved, so even a paused task can be queued by hand.
TaskReply run_scheduled_task(ScheduledTaskStore& store, const std::string& id) {
  std::lock_guard<std::mutex> guard(store.lock);
  if (!find_task(store.tasks, id)) return task_not_found(id);
  store.executions.push_back(new_scheduled_execution(id, ExecutionTrigger::kManual, store.clock->now(), 1));
  const ScheduledExecution& queued = store.executions.back();
  Json out = Json::object();
  out["execution"] = scheduled_execution_to_json(queued);
  persist_scheduled_task_store(store);
  emit_scheduled_task_event(store, "executionQueued", id, queued.id);
  if (store.wake) wake_scheduler(*store.wake);
  return TaskReply::success(std::move(out));
}

TaskReply set_scheduled_task_paused(ScheduledTaskStore& store, const std::string& id, bool paused) {
  std::lock_guard<std::mutex> guard(store.lock);
  ScheduledTask* task = find_task(store.tasks, id);
  if (!task) return task_not_found(id);
  const Instant now = store.clock->now();
  task->status = paused ? TaskStatus::kPaused : TaskStatus::kActive;
  task->updated_at = now;
  if (paused) {
    task->next_run_at.reset();
    cancel_pending_runs_of_task(store.executions, id, now);
  } else {
    // Resuming counts from now, so times that passed during the pause are not used. Unlike a save,
    // this recalculates even if the task was already active.
    task->next_run_at = next_run_from(*task, now);
  }
  persist_scheduled_task_store(store);
  emit_scheduled_task_event(store, "taskSaved", id, std::nullopt);
  if (store.wake) wake_scheduler(*store.wake);
  return TaskReply::success(task_reply_json(store, *task));
}

Json list_scheduled_executions(ScheduledTaskStore& store, const std::optional<std::string>& task_id,
                               std::optional<uint64_t> limit) {
  // Out-of-range limits are clamped, not refused: 0 gives one execution, and a huge number gives
  // the maximum.
  const uint64_t keep = std::clamp<uint64_t>(limit.value_or(kDefaultExecutionsLimit), 1, kMaxExecutionsLimit);
  Json list = Json::array();
  std::lock_guard<std::mutex> guard(store.lock);
  std::vector<const ScheduledExecution*> matching;
  for (const ScheduledExecution& e : store.executions) {
    if (!task_id || e.task_id == *task_id) matching.push_back(&e);
  }
  // Sorting newest first has to precede the cut below, which then drops the oldest runs. Equal
  // times stay in stored order.
  std::stable_sort(matching.begin(), matching.end(), [](const ScheduledExecution* a, const ScheduledExecution* b) {
    return execution_recency_time(*a) > execution_recency_time(*b);
  });
  if (matching.size() > keep) matching.resize(keep);
  Json out = Json::object();
  out["executions"] = executions_json(matching);
  return out;
}

TaskReply cancel_scheduled_execution(const RunHost& host, const std::string& execution_id) {
  ScheduledTaskStore& store = *host.store;
  std::vector<StopTarget> terminals;
  {
    std::lock_guard<std::mutex> guard(store.lock);
    ScheduledExecution* e = find_execution(store.executions, execution_id);
    if (!e) return execution_not_found(execution_id);
    // A pending run has no process to stop, so it is finished on the spot. A running one only gets
    // a request and a signal, and its record keeps the running status here.
    if (e->status == ExecutionStatus::kPending) {
      e->status = ExecutionStatus::kCancelled;
      e->finished_at = store.clock->now();
      e->error_message = "Cancelled before it started.";
      // Copied before persisting, so the event does not have to read through `e` afterwards.
      const std::string task_id = e->task_id;
      persist_scheduled_task_store(store);
      emit_scheduled_task_event(store, "executionFinished", task_id, execution_id);
    } else if (e->status == ExecutionStatus::kRunning) {
      if (auto it = store.running.find(execution_id); it != store.running.end()) {
        it->second.cancel_requested = true;
        terminals = signal_groups_and_keep_terminals({stop_target(it->second)});
      }
    } else {
      return invalid("execution has already finished");
    }
  }
  stop_run_targets(host, terminals);
  Json out = Json::object();
  out["cancelled"] = true;
  out["executionId"] = execution_id;
  return TaskReply::success(std::move(out));
}

// Prefers the live agent session and falls back to an empty page when the run has no agent run id,
// no agent host is present or the session yields no page. `reaped` tells the two replies apart.
TaskReply read_execution_events(const RunHost& host, const std::string& execution_id, uint64_t since) {
  std::string task_id;
  std::optional<std::string> run_id;
  std::optional<int32_t> exit_code;
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    ScheduledExecution* e = find_execution(host.store->executions, execution_id);
    if (!e) return execution_not_found(execution_id);
    task_id = e->task_id;
    if (e->agent) run_id = e->agent->run_id;
    exit_code = e->exit_code;
  }
  if (run_id && host.agents) {
    std::lock_guard<std::mutex> agents(host.agents->lock);
    auto outcome = agent_session::read_chat_events(*host.agents, scheduler_owner_id(task_id), *run_id, since);
    if (outcome.page) {
      Json page = agent_session::chat_events_page_to_json(*outcome.page);
      page["executionId"] = execution_id;
      page["reaped"] = false;
      return TaskReply::success(std::move(page));
    }
  }
  Json fallback = Json::object();
  fallback["executionId"] = execution_id;
  fallback["events"] = Json::array();
  // Echoing `since` leaves the reader's position where it was: a request from 40 gets no events
  // and is told to continue at 40.
  fallback["nextSequence"] = since;
  fallback["oldestSequence"] = since;
  fallback["completed"] = true;
  fallback["exitCode"] = exit_code ? Json(*exit_code) : Json(nullptr);
  fallback["reaped"] = true;
  return TaskReply::success(std::move(fallback));
}

TaskReply read_execution_log(ScheduledTaskStore& store, const std::string& execution_id,
                             std::optional<uint64_t> max_bytes) {
  const uint64_t limit = std::clamp<uint64_t>(max_bytes.value_or(kDefaultLogBytes), 1, kMaxLogBytes);
  std::string path;
  {
    std::lock_guard<std::mutex> guard(store.lock);
    ScheduledExecution* e = find_execution(store.executions, execution_id);
    if (!e) return execution_not_found(execution_id);
    // A run without a recorded path is looked up at the place derived from its id.
    path = e->output_log_path ? *e->output_log_path : run_log_path(store.directory, execution_id);
  }
  std::string contents;
  uint64_t size = 0;
  bool truncated = false;
  // Non-blocking: a FIFO in the log's place answers empty instead of
  // holding the connection.
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  // A log that cannot be opened is no failure: the reply then has empty contents and a size of
  // zero.
  if (fd.get() >= 0 && ::fstat(fd.get(), &st) == 0) {
    size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    truncated = size > limit;
    // A long log is read from its tail: with 1000 bytes and a limit of 300 the offset becomes 700.
    // If the seek fails, the contents stay empty while size and truncation are still reported.
    bool positioned = !truncated || ::lseek(fd.get(), static_cast<off_t>(size - limit), SEEK_SET) >= 0;
    if (positioned) {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        // A signal that interrupts the read is no error, so the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          // Any other read error discards what was gathered, so a partial text is not passed off
          // as the log.
          contents.clear();
          break;
        }
        if (n == 0) break;
        contents.append(buf, static_cast<size_t>(n));
      }
    }
  }
  Json out = Json::object();
  out["executionId"] = execution_id;
  out["path"] = to_valid_utf8(path);
  // The tail can begin in the middle of a multi-byte character, and a JSON string has to be valid
  // UTF-8.
  out["contents"] = to_valid_utf8(contents);
  out["sizeBytes"] = size;
  out["truncated"] = truncated;
  return TaskReply::success(std::move(out));
}

}  // namespace qm::scheduled_tasks
