// Everything an agent run prepares before its terminal starts: the prompt
// with its placeholders, the interactive command line, the environment, and
// the launch folder with its settings, hooks and eight-line launch script.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process.h"
#include "scheduled_tasks/records.h"
#include "scheduled_tasks/runner.h"
#include "scheduled_tasks/terminal.h"

namespace qm::scheduled_tasks {

// One word for /bin/sh whatever the text holds: 'it'"'"'s'.
std::string shell_single_quote(std::string_view text);
// A space, then the quoted text.
std::string spaced_shell_quote(std::string_view text);
bool is_claude_or_codex(std::string_view provider);
bool is_codex_or_quillmoret(std::string_view provider);
// Atomic write, mode 0600 from the first byte; "Cannot write {}: {}".
std::optional<std::string> write_private_file(const std::string& path, std::string_view bytes);

// The eleven placeholders of prompts, arguments and environment values, in
// the order they are replaced.
using PlaceholderTable = std::vector<std::pair<std::string, std::string>>;
struct PlaceholderValues {
  std::string skills_root, session_id, prompt_path, prompt_text, worktree_path, branch, base_branch,
      repository_path, execution_id, task_id;
};
PlaceholderTable make_placeholder_table(const PlaceholderValues& values);
std::string expand_prompt_placeholders(std::string text, const PlaceholderTable& table);

// The interactive command line of a run (terminalArgv, or argv turned
// interactive for claude and codex), approval and sandbox arguments added,
// placeholders expanded; or the refusal's text.
struct ArgvResult {
  std::optional<std::vector<std::string>> value;
  std::string error;
};
ArgvResult normalize_agent_argv(const AgentLaunchSpec& spec, const PlaceholderTable& table);

struct AgentLaunchPlan {
  std::string launch_script_path;
  std::string started_marker_path;
  std::string exit_code_path;
  std::string shell;
  ExecutionAgentInfo agent;
  EnvironmentMap environment;
};
struct AgentLaunchPlanResult {
  std::optional<AgentLaunchPlan> value;
  std::string error;
};
// Makes the launch folder under HOME/.quillmoret/agent-sessions and its
// files; may rewrite `argv` and `env`; completes `record` in place.
AgentLaunchPlanResult prepare_agent_launch(const RunHost& host, const AgentLaunchSpec& spec,
                                           std::vector<std::string>& argv, EnvironmentMap& env,
                                           const std::string& prompt_path, ExecutionAgentInfo& record);

// An argument list in the log's debug form: ["a", "b"].
std::string debug_argv(const std::vector<std::string>& argv);

}  // namespace qm::scheduled_tasks
