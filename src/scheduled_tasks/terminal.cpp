#include "scheduled_tasks/terminal.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "agent_session/chat_control.h"
#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "scheduled_tasks/schedule.h"
#include "scheduled_tasks/skills.h"
#include "scheduled_tasks/terminal_launch.h"
#include "scheduled_tasks/terminal_worktree.h"
#include "terminal/terminal_ops.h"

namespace qm::scheduled_tasks {

void shutdown_run_terminal(const RunHost& host, const std::string& terminal_id) {
  if (host.agents && host.terminals) {
    std::lock_guard<std::mutex> agents(host.agents->lock);
    bool closed = false;
    {
      auto registry = host.terminals->lock();
      closed = !terminal::close_terminal(*registry, terminal_id).has_value();
    }
    if (closed) agent_session::stop_terminal_chats(*host.agents, terminal_id);
  }
  if (host.store) {
    std::lock_guard<std::mutex> guard(host.store->lock);
    clear_execution_terminal_refs(*host.store, terminal_id);
  }
}

RunOutcome launch_agent_execution(const RunHost& host, const RunJob& job) {
  const ScheduledTask& task = job.task;
  if (!task.agent) return failed_outcome("Agent task has no launch spec.");
  const AgentLaunchSpec& spec = *task.agent;
  const std::string& execution_id = job.execution.id;
  std::string error;
  auto log = open_run_log(job.log_path, &error);
  if (!log) return failed_outcome(error);
  auto fail_logged = [&](const std::string& message) { return fail_run_with_log_line(*log, job.log_path, message); };

  Instant now;
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    now = host.store->clock->now();
  }
  const absl::TimeZone zone = resolve_task_time_zone(task.timezone);
  char resolved[PATH_MAX];
  if (::realpath(task.repository_path.c_str(), resolved) == nullptr) {
    return fail_logged("Repository " + task.repository_path + " is unavailable: " +
                       system_error_text(errno));
  }
  const std::string repo(resolved);
  append_quillmoret_line(*log, "task " + dump_json(Json(to_valid_utf8(task.name))) + " execution " + execution_id +
                                   " attempt " + std::to_string(job.execution.attempt) + " provider " + spec.provider);

  auto worktree = make_run_worktree(repo, spec, task.name, now, zone, *log);
  if (!worktree.value) return fail_logged(worktree.error);
  ExecutionAgentInfo record;
  record.worktree_path = worktree.value->path;
  record.branch = worktree.value->branch;
  record.base_branch = worktree.value->base_label;
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    update_execution_agent_info(*host.store, execution_id, record);
  }
  auto fail_with_record = [&](const std::string& message, bool logged) {
    RunOutcome outcome = logged ? fail_logged(message) : with_output_log_path(failed_outcome(message), job.log_path);
    return with_agent_info(std::move(outcome), record);
  };

  const std::string skills_root = skills_root_for_log(job.log_path);
  if (!spec.skill_files.empty()) {
    if (auto refused = snapshot_skill_files(spec.skill_files, skills_root)) return fail_with_record(*refused, true);
  }
  const std::string agent_home = worktree.value->path + "/.cache/quillmoret/agent-home";
  std::error_code ec;
  std::filesystem::create_directories(agent_home, ec);
  if (ec) return fail_with_record("Failed to create " + agent_home + ": " + ec.message(), true);
  ::chmod(agent_home.c_str(), 0700);
  const std::string prompt_path = agent_home + "/prompt-" + execution_id + ".md";

  PlaceholderValues values;
  values.skills_root = skills_root;
  values.session_id = new_uuid_v4();
  values.prompt_path = prompt_path;
  values.prompt_text = spec.prompt_text;
  values.worktree_path = worktree.value->path;
  values.branch = worktree.value->branch;
  values.base_branch = worktree.value->base_label;
  values.repository_path = repo;
  values.execution_id = execution_id;
  values.task_id = task.id;
  const PlaceholderTable table = make_placeholder_table(values);
  std::string prompt = expand_prompt_placeholders(spec.stdin_text.empty() ? spec.prompt_text : spec.stdin_text, table);
  if (!spec.skill_files.empty() && spec.stdin_text.find("{{SKILLS_ROOT}}") == std::string::npos) {
    const std::string block = skills_context_block(skill_md_lines(spec.skill_files, skills_root));
    if (!block.empty()) prompt += "\n\n" + block;
  }
  if (int err = write_file_atomically(prompt_path, prompt, 0600); err != 0) {
    return fail_with_record("Failed to write prompt file: " + system_error_text(err),
                            true);
  }

  auto argv = normalize_agent_argv(spec, table);
  if (!argv.value) return fail_with_record(argv.error, true);
  EnvironmentMap env = build_run_environment(task, execution_id, worktree.value->path, {});
  for (const auto& [key, value] : spec.environment) {
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) continue;
    env[key] = expand_prompt_placeholders(value, table);
  }
  append_quillmoret_line(*log, "argv " + debug_argv(*argv.value));
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    if (is_cancel_requested(*host.store, execution_id)) {
      return with_agent_info(with_output_log_path(cancelled_outcome(), job.log_path), record);
    }
  }
  record.repository_path = task.repository_path;
  auto plan = prepare_agent_launch(host, spec, *argv.value, env, prompt_path, record);
  if (!plan.value) return fail_with_record(plan.error, false);
  return fail_with_record(kNoAgentTerminals, true);
}

AgentLauncher agent_launcher(RunHost host) {
  return [host](const std::shared_ptr<ScheduledTaskStore>&, const RunJob& job) {
    return launch_agent_execution(host, job);
  };
}

}  // namespace qm::scheduled_tasks
