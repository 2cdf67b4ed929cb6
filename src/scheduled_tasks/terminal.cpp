/*
 * Takes one scheduled agent run from its launch spec to an outcome: it makes the worktree, prompt
 * file and command line, opens a terminal on the launch script, types the prompt where delivery
 * asks for it, and polls until the run can be judged. Typing and watching share one AgentRunWatch,
 * so turn markers read while the agent starts up still count later. The agent record grows on the
 * way and is stored once the worktree exists, once the terminal exists, and when a provider
 * session is found. The store lock is taken in short scopes of its own, apart from the agent and
 * terminal locks.
 */
#include "scheduled_tasks/terminal.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <variant>

#include "agent_session/chat_control.h"
#include "agent_session/agent_activity.h"
#include "agent_session/session_registration.h"
#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "scheduled_tasks/schedule.h"
#include "scheduled_tasks/skills.h"
#include "scheduled_tasks/terminal_launch.h"
#include "scheduled_tasks/terminal_watch.h"
#include "scheduled_tasks/terminal_worktree.h"
#include "terminal/foreground.h"
#include "terminal/terminal_create.h"
#include "terminal/terminal_ops.h"

namespace qm::scheduled_tasks {
namespace {

constexpr uint16_t kRunTerminalColumns = 120;
constexpr uint16_t kRunTerminalRows = 32;
constexpr auto kReadyQuiet = std::chrono::milliseconds(800);
constexpr auto kReadyWaitLimit = std::chrono::seconds(15);
constexpr auto kReadyPoll = std::chrono::milliseconds(100);
// Keeps the pasted text and the carriage return apart in time, so that the agent can take the
// second write as a key press of its own.
constexpr auto kPasteSettle = std::chrono::milliseconds(250);
constexpr auto kWatchInterval = std::chrono::milliseconds(500);
constexpr auto kQuillmoretGrace = std::chrono::seconds(60);
constexpr auto kOtherAgentGrace = std::chrono::seconds(5);
using Steady = std::chrono::steady_clock;

// Looking for a provider session scans the process table twice, which costs
// far more than the rest of a round. It runs in each of the first rounds,
// while the agent starts up; after those the gap between two searches that
// found nothing doubles, up to 16 rounds (8 s), so that an agent that shows
// no session for hours stays cheap to watch. Once a session is found, every
// round asks about the turn.
constexpr int kEagerDiscoveryRounds = 4;
constexpr int kMaxDiscoveryGap = 16;

// When the next search for the provider session is due.
struct DiscoverySchedule {
  // Starting at 0 makes the first search due in the first round.
  int next_round = 0;
  int gap = 1;
  int searches = 0;

  bool due(int round) const { return round >= next_round; }
  // Searches that all fail run in rounds 0, 1, 2 and 3; the fourth raises the gap to 2, so the
  // next ones come in rounds 5, 9, 17 and 33, and from there every 16 rounds.
  void searched_in_vain(int round) {
    if (++searches >= kEagerDiscoveryRounds) gap = std::min(gap * 2, kMaxDiscoveryGap);
    next_round = round + gap;
  }
};

// What the typing and the watch of one run share.
struct AgentRunWatch {
  // These four are references into the launching function's locals, which must outlive the watch.
  const RunHost& host;
  const std::string& execution_id;
  const std::string& terminal_id;
  const AgentLaunchPlan& plan;
  // Held by value: it keeps the log and the turn_seen and turn_ended flags from the typing phase
  // into the watching phase.
  TurnMarkerWatcher markers;

  // Empty while the run goes on. Both polling loops ask this right after pumping output and before
  // they draw conclusions of their own.
  std::optional<RunOutcome> finished() {
    return check_agent_run_finished(host, execution_id, terminal_id, plan.exit_code_path);
  }
};

RunOutcome status_outcome(ExecutionStatus status, std::optional<int32_t> exit_code) {
  RunOutcome out;
  out.status = status;
  out.exit_code = exit_code;
  return out;
}

// Types the prompt once the agent looks ready for it (it printed something,
// went quiet for 800 ms and took the PTY out of canonical mode), or after
// 15 s regardless. Nothing when the run goes on to be watched.
std::optional<RunOutcome> type_run_prompt(AgentRunWatch& watch, const std::string& prompt_path) {
  std::string prompt;
  if (int err = read_file(prompt_path, prompt); err != 0) {
    return failed_outcome("Cannot read the scheduled prompt: " + system_error_text(err));
  }
  std::string text;
  // Joins the cleaned lines with single spaces, so "fix" and "test" become "fix test"; a line
  // break typed between them could submit the prompt half finished.
  for (const std::string& line : clean_prompt_lines(prompt)) text += (text.empty() ? "" : " ") + line;

  const auto began = Steady::now();
  bool seen = false;
  Steady::time_point last_output;
  for (;;) {
    // New output restarts the quiet period, so an agent that keeps drawing its start screen isn't
    // taken as ready between two bursts.
    if (pump_run_terminal(watch.markers, watch.host, watch.terminal_id)) {
      seen = true;
      last_output = Steady::now();
    }
    // Comes before the readiness test because the launch script turns into a login shell once the
    // agent exits; a prompt typed after that would land in the shell as a command.
    if (auto ended = watch.finished()) return ended;
    if (seen && Steady::now() - last_output >= kReadyQuiet &&
        run_terminal_takes_raw_input(watch.host, watch.terminal_id)) {
      break;
    }
    if (Steady::now() - began >= kReadyWaitLimit) break;
    std::this_thread::sleep_for(kReadyPoll);
  }
  // With nothing to type, the run still goes on to be watched rather than failing.
  if (text.empty()) return std::nullopt;
  // The escape sequences mark the text as pasted rather than typed. They are sent only when the
  // terminal has bracketed paste switched on, since a program that didn't ask for them would see
  // stray characters.
  const std::string bytes = run_terminal_bracketed_paste(watch.host, watch.terminal_id)
                                ? "\x1b[200~" + text + "\x1b[201~"
                                : text;
  auto error = type_into_run_terminal(watch.host, watch.terminal_id, bytes);
  // The carriage return is skipped when the text could not be typed; a failure of either write
  // ends the run with the same message.
  if (!error) {
    std::this_thread::sleep_for(kPasteSettle);
    error = type_into_run_terminal(watch.host, watch.terminal_id, "\r");
  }
  if (error) return failed_outcome("Cannot type the prompt into the agent: " + *error);
  append_run_log_line(*watch.markers.log, "[quillmoret] typed the prompt into the agent");
  return std::nullopt;
}

// One round of following a claude or codex session: find the provider
// session behind the terminal while it is unknown, then ask whether its
// turn ended. Holds the agent-session lock throughout and the terminal
// registry lock inside it only for the owner look-up and the verification.
bool provider_turn_ended(const RunHost& host, const std::string& terminal_id, ExecutionAgentInfo& record,
                         int round, DiscoverySchedule& discovery) {
  // Without both registries no turn end can be detected, and a claude or codex run then ends
  // through the finish check alone.
  if (!host.agents || !host.terminals) return false;
  const bool known = record.provider_session_id && record.history_path;
  // Leaves before any lock is taken, so the rounds between two searches cost next to nothing.
  if (!known && !discovery.due(round)) return false;
  std::lock_guard<std::mutex> agents(host.agents->lock);
  std::optional<std::string> owner;
  std::optional<terminal::VerifiedAgentTerminal> verified;
  {
    auto registry = host.terminals->lock();
    owner = terminal::terminal_owner_client(*registry, terminal_id);
    // A terminal without an owner doesn't count as a search in vain: the gap stays as it is and
    // the next round looks again.
    if (!owner) return false;
    if (!known) {
      auto checked = terminal::verify_agent_terminal(*registry, terminal_id, *owner);
      auto* terminal = std::get_if<terminal::VerifiedAgentTerminal>(&checked);
      if (!terminal) {
        discovery.searched_in_vain(round);
        return false;
      }
      // Moved out because the registry lock ends with this scope, while the slow discovery below
      // still needs the value.
      verified = std::move(*terminal);
    }
  }
  if (!known) {
    agent_session::DiscoverAgentSessionRequest request;
    request.terminal_id = terminal_id;
    request.launch_id = record.launch_id.value_or("");
    request.provider = record.provider.value_or("");
    request.cwd = record.worktree_path.value_or("");
    request.history_root_path = record.history_root_path;
    request.session_log_path = record.session_log_path;
    // The first element of the command is the executable as it was launched, quoted the same way
    // as in the launch script.
    if (record.command && !record.command->empty()) request.resume_command_prefix = shell_single_quote(record.command->front());
    auto found = agent_session::discover_provider_session(*host.agents, *owner, *verified, request);
    auto* outcome = std::get_if<agent_session::DiscoveryOutcome>(&found);
    // A failed discovery and one without a snapshot are treated alike: both push the next search
    // back.
    if (!outcome || !outcome->snapshot) {
      discovery.searched_in_vain(round);
      return false;
    }
    // Filling both fields makes the session known, so later rounds skip the search. The caller
    // notices the changed record and stores it.
    record.provider_session_id = outcome->snapshot->binding.provider_session_id;
    record.history_path = outcome->snapshot->binding.history_path;
  }
  return agent_session::detect_turn_completion(*host.agents, *owner, terminal_id);
}

// Watches every 500 ms until the run ends: a finish check, then the
// provider's own way of telling that its first turn is over (claude and
// codex: their session files; the product's agent: its turn markers; any
// other: none, so it is left working once a grace after its start passed).
RunOutcome watch_agent_run(AgentRunWatch& watch, ExecutionAgentInfo& record) {
  const std::string provider = record.provider.value_or("");
  const auto grace = provider == "quillmoret" ? kQuillmoretGrace : kOtherAgentGrace;
  std::optional<Steady::time_point> deadline;
  // The last stored copy; comparing against it avoids a store write in each round.
  ExecutionAgentInfo stored = record;
  DiscoverySchedule discovery;
  for (int round = 0;; ++round) {
    pump_run_terminal(watch.markers, watch.host, watch.terminal_id);
    if (auto ended = watch.finished()) return std::move(*ended);
    if (is_claude_or_codex(provider)) {
      const bool turn_ended = provider_turn_ended(watch.host, watch.terminal_id, record, round, discovery);
      // Handled before the turn result is used, so a session found in the very round that ends the
      // run is stored too. The agent lock has been released by now, which lets the store lock be
      // taken.
      if (record != stored) {
        std::lock_guard<std::mutex> guard(watch.host.store->lock);
        update_execution_agent_info(*watch.host.store, watch.execution_id, record);
        stored = record;
      }
      // The 0 stands for a finished turn, not for a process exit; the agent may still be running
      // in its terminal.
      if (turn_ended) return status_outcome(ExecutionStatus::kCompleted, 0);
    } else {
      if (provider == "quillmoret" && watch.markers.turn_ended) {
        append_run_log_line(*watch.markers.log, "[quillmoret] the agent finished its first turn");
        return status_outcome(ExecutionStatus::kCompleted, 0);
      }
      // Set once, in the first round that sees the marker the launch script writes before the
      // agent starts. With the marker seen at 3 s, the product's agent is left working at 63 s and
      // another one at 8 s.
      if (!deadline && ::access(watch.plan.started_marker_path.c_str(), F_OK) == 0) deadline = Steady::now() + grace;
      // A turn that has been seen holds this exit back, so the product's agent is then followed
      // until its turn ends or the finish check reports an outcome.
      if (deadline && Steady::now() >= *deadline && !watch.markers.turn_seen) {
        append_run_log_line(*watch.markers.log,
                            "[quillmoret] agent launched; it keeps working in its terminal on this host");
        return status_outcome(ExecutionStatus::kLaunched, std::nullopt);
      }
    }
    std::this_thread::sleep_for(kWatchInterval);
  }
}

}  // namespace

void shutdown_run_terminal(const RunHost& host, const std::string& terminal_id) {
  if (host.agents && host.terminals) {
    std::lock_guard<std::mutex> agents(host.agents->lock);
    bool closed = false;
    {
      auto registry = host.terminals->lock();
      // close_terminal returns an error when it fails, so an empty result means closed. The
      // registry lock is released before the chats are stopped, while the agent lock stays held.
      closed = !terminal::close_terminal(*registry, terminal_id).has_value();
    }
    if (closed) agent_session::stop_terminal_chats(*host.agents, terminal_id);
  }
  // Stands outside the block above so that the agent lock is gone before the store lock is taken.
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
  // Resolves symbolic links, so the worktree and the repository placeholder use the canonical
  // path; the record later gets the path as the task wrote it.
  if (::realpath(task.repository_path.c_str(), resolved) == nullptr) {
    return fail_logged("Repository " + task.repository_path + " is unavailable: " +
                       system_error_text(errno));
  }
  const std::string repo(resolved);
  // The name is made valid UTF-8 and written as a JSON string, so a line break in it can't split
  // the log line.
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
  // Captures the record by reference, so a failure carries whatever has been filled in by then,
  // such as the worktree and branch. The flag chooses whether the message also goes through
  // fail_logged.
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
  // The stdin text wins when there is one; otherwise the plain prompt text is used.
  std::string prompt = expand_prompt_placeholders(spec.stdin_text.empty() ? spec.prompt_text : spec.stdin_text, table);
  // Looks at the unexpanded text, because the placeholder is already gone from the expanded
  // prompt. A text that names the skills folder itself gets no extra block; an empty stdin text
  // has no placeholder, so the block is added.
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
    // Skips names that can't exist in a process environment. The remaining entries override what
    // build_run_environment produced.
    if (key.empty() || key.find('=') != std::string::npos || key.find('\0') != std::string::npos) continue;
    env[key] = expand_prompt_placeholders(value, table);
  }
  append_quillmoret_line(*log, "argv " + debug_argv(*argv.value));
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    // A cancel that arrived during the preparation ends the run here, before a launch folder or
    // terminal exists.
    if (is_cancel_requested(*host.store, execution_id)) {
      return with_agent_info(with_output_log_path(cancelled_outcome(), job.log_path), record);
    }
  }
  // Set before the call because prepare_agent_launch lists this path among the project folders it
  // passes to the agent.
  record.repository_path = task.repository_path;
  auto plan = prepare_agent_launch(host, spec, *argv.value, env, prompt_path, record);
  if (!plan.value) return fail_with_record(plan.error, false);
  record = plan.value->agent;
  // A copy, since record.terminal_id is reset further down while the watch still refers to this
  // string.
  const std::string terminal_id = *record.terminal_id;

  terminal::TerminalLaunch launch;
  launch.terminal_id = terminal_id;
  launch.shell = plan.value->shell;
  launch.cwd = record.worktree_path;
  launch.env = plan.value->environment;
  launch.cols = kRunTerminalColumns;
  launch.rows = kRunTerminalRows;
  launch.owner_client_id = scheduler_owner_id(task.id);
  // exec replaces the terminal's shell with the script, so no extra shell waits behind it. The
  // path is quoted because the home directory may contain spaces.
  launch.command = "exec /bin/sh " + shell_single_quote(plan.value->launch_script_path);
  {
    auto registry = host.terminals->lock();
    auto created = terminal::create_terminal(*registry, launch);
    if (!created.ok()) {
      record.terminal_id.reset();  // no terminal of that id exists
      return fail_with_record("Failed to create agent terminal: " + created.error(), false);
    }
  }
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    // Stored before the prompt is typed, so the execution already points to its terminal during
    // the long part of the run.
    update_execution_agent_info(*host.store, execution_id, record);
  }
  append_run_log_line(*log, "[quillmoret] terminal " + terminal_id);

  AgentRunWatch watch{host, execution_id, terminal_id, *plan.value, TurnMarkerWatcher(log)};
  std::optional<RunOutcome> ended;
  // The other delivery modes hand over the prompt file inside the launch script, so nothing is
  // typed for them.
  if (spec.prompt_delivery == PromptDelivery::kTerminal) ended = type_run_prompt(watch, prompt_path);
  if (!ended) ended = watch_agent_run(watch, record);
  // Picks up output that arrived after the last round, so that the log has the end of the run.
  pump_run_terminal(watch.markers, host, terminal_id);
  // The terminal reference was stored with stage 2; a cancel or a close may
  // have cleared it since, and finishing must not bring it back.
  record.terminal_id.reset();
  return with_agent_info(with_output_log_path(std::move(*ended), job.log_path), record);
}

AgentLauncher agent_launcher(RunHost host) {
  // Captures the host by value, so its shared pointers keep the registries alive as long as the
  // launcher exists. The store argument is ignored in favour of the host's own.
  return [host](const std::shared_ptr<ScheduledTaskStore>&, const RunJob& job) {
    return launch_agent_execution(host, job);
  };
}

}  // namespace qm::scheduled_tasks
