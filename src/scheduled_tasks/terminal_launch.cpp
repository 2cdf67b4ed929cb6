/*
 * Turns a saved launch spec into something a terminal can run: a final argument list, an
 * environment, and a private folder with a shell script that starts the agent and leaves its exit
 * status in a file. normalize_agent_argv comes first; it rejects unusable commands, removes the
 * options meant for piped use and expands placeholders. prepare_agent_launch then changes that
 * same list and environment in place, adds provider settings and log paths, writes the script, and
 * fills the record that session discovery later reads. Failures travel back as text, and the
 * helpers at the top hold the rules for each provider's options.
 */
#include "scheduled_tasks/terminal_launch.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/login_shell.h"
#include "base/paths.h"
#include "base/text.h"
#include "terminal/terminal_create.h"

namespace qm::scheduled_tasks {
namespace {

// Each of these events gets the same hook, which appends to one log file per launch.
constexpr const char* kClaudeHookEvents[] = {"SessionStart", "UserPromptSubmit",   "PreToolUse", "PostToolUse",
                                             "PostToolUseFailure", "PermissionRequest", "Stop", "SessionEnd"};
// Removed from a saved command only as an unbroken run of four in this order.
constexpr const char* kClaudeTransport[] = {"--print", "--output-format", "stream-json", "--verbose"};


std::string_view left_trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  return s;
}

// An argument pair "-c"/"--config" whose value begins with `key`, or
// "--config=<key>...".
bool sets_config(const std::vector<std::string>& argv, std::string_view key) {
  for (size_t i = 0; i < argv.size(); ++i) {
    // The value is trimmed on the left, so "-c" followed by " approval_policy=never" still matches
    // the key "approval_policy=". A trailing "-c" without a value sets nothing.
    if ((argv[i] == "-c" || argv[i] == "--config") && i + 1 < argv.size() && left_trimmed(argv[i + 1]).starts_with(key)) {
      return true;
    }
    if (argv[i].starts_with("--config=" + std::string(key))) return true;
  }
  return false;
}

// True when the command already says how approvals are handled, by flag or by config value;
// normalize_agent_argv then leaves that choice alone.
bool decides_approvals(const std::vector<std::string>& argv) {
  for (const std::string& a : argv) {
    if (a == "-a" || a == "--ask-for-approval" || a == "--approve-for-me" ||
        a == "--dangerously-bypass-approvals-and-sandbox" || a.starts_with("--ask-for-approval=")) {
      return true;
    }
  }
  return sets_config(argv, "approval_policy=");
}

// Exactly one sandbox setting, of workspace-write, and no network setting.
bool wants_network_access(const std::vector<std::string>& argv) {
  std::vector<std::optional<std::string>> settings;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (argv[i] == "--sandbox" || argv[i] == "-s") {
      // A flag without a value is kept as an empty entry: it still counts as a setting, but can't
      // equal workspace-write, so the answer becomes false.
      settings.push_back(i + 1 < argv.size() ? std::optional<std::string>(argv[i + 1]) : std::nullopt);
    } else if (argv[i].starts_with("--sandbox=")) {
      // 10 is the length of "--sandbox=".
      settings.push_back(argv[i].substr(10));
    }
  }
  if (settings.size() != 1 || settings[0] != "workspace-write") return false;
  return !sets_config(argv, "sandbox_workspace_write.network_access=");
}

std::string env_or(const EnvironmentMap& env, const std::string& key, const std::string& fallback) {
  auto it = env.find(key);
  // A variable that is set but empty counts as missing, so the fallback applies.
  return it != env.end() && !it->second.empty() ? it->second : fallback;
}

// The user's settings from a "--settings" argument (taken out of argv), or
// {}; or the refusal's text.
std::optional<Json> take_claude_settings(std::vector<std::string>& argv, const std::string& worktree,
                                         std::string& error) {
  for (size_t i = 0; i < argv.size(); ++i) {
    std::string value;
    if (argv[i] == "--settings") {
      if (i + 1 >= argv.size()) {
        error = "Claude --settings requires a value";
        return std::nullopt;
      }
      // Copied before the erase, which takes the flag and its value out together. The settings
      // come back to the command line later as a file in the launch folder.
      value = argv[i + 1];
      argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.begin() + static_cast<std::ptrdiff_t>(i + 2));
    } else if (argv[i].starts_with("--settings=")) {
      value = argv[i].substr(11);
      argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      continue;
    }
    // The value may be JSON itself or a path: {"a":1} parses and is used as it stands, while
    // conf/a.json doesn't parse and is read as a file, looked up from the worktree.
    if (auto inline_settings = parse_json_strict(value)) return inline_settings;
    const std::string path = join_path(worktree, value);
    std::string text;
    if (int err = read_file(path, text); err != 0) {
      error = "Cannot load Claude settings: " + system_error_text(err);
      return std::nullopt;
    }
    std::string why;
    auto parsed = parse_json_strict(text, &why);
    if (!parsed) error = "Cannot load Claude settings: " + why;
    return parsed;
  }
  // Without the argument the merge starts from an empty object, so the hooks are installed all the
  // same.
  return Json::object();
}

// Adds the logging hooks and, where nothing else decides it, a default permission mode to the
// user's settings. Returns the refusal's text when a part has the wrong JSON type, or nothing on
// success.
std::optional<std::string> merge_claude_settings(Json& settings, const std::vector<std::string>& argv,
                                                 const std::string& hooks_path) {
  if (!settings.is_object()) return std::string("Claude settings must be an object");
  if (settings.contains("hooks") && !settings["hooks"].is_object()) return std::string("Claude hooks must be an object");
  // Indexing creates a null entry when "hooks" is absent; the next line turns it into an object so
  // that events can be added.
  Json& hooks = settings["hooks"];
  if (hooks.is_null()) hooks = Json::object();
  // Checks the events in a pass of its own, so a refusal comes before any hook has been added.
  for (const char* event : kClaudeHookEvents) {
    if (hooks.contains(event) && !hooks[event].is_array()) return std::string("Claude hook entries must be arrays");
  }
  // The hook receives its event as JSON on standard input and cat appends it to the log. The umask
  // makes a newly created log readable by its owner alone.
  const Json element = {{"hooks", Json::array({{{"type", "command"},
                                                 {"command", "umask 077; cat >> " + shell_single_quote(hooks_path)}}})}};
  for (const char* event : kClaudeHookEvents) {
    if (!hooks.contains(event)) hooks[event] = Json::array();
    // Appending keeps the hooks the user already has for the event.
    hooks[event].push_back(element);
  }
  // A mode given on the command line wins, and the permissions in the settings are then left
  // untouched.
  const bool mode_set = std::any_of(argv.begin(), argv.end(), [](const std::string& a) {
    return a == "--permission-mode" || a == "--dangerously-skip-permissions" || a.starts_with("--permission-mode=");
  });
  if (!mode_set) {
    if (settings.contains("permissions") && !settings["permissions"].is_object()) {
      return std::string("Claude permissions must be an object");
    }
    Json& permissions = settings["permissions"];
    if (permissions.is_null()) permissions = Json::object();
    // A default mode from the user's own settings is kept.
    if (!permissions.contains("defaultMode")) permissions["defaultMode"] = "dontAsk";
  }
  return std::nullopt;
}

// Falls back to the path as written when it can't be resolved, or when the resolved form isn't
// valid UTF-8 and would be altered on its way into the config text.
std::string canonical_or_written(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return path;
  std::string out(buf);
  return to_valid_utf8(out) == out ? out : path;
}

}  // namespace

std::string shell_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // A single-quoted string can't contain a single quote, so the quoting is closed, the quote
      // is added in double quotes, and the quoting is opened again: it's becomes 'it'"'"'s'. Empty
      // text becomes '', which the shell still passes as an argument.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string spaced_shell_quote(std::string_view text) { return " " + shell_single_quote(text); }
bool is_claude_or_codex(std::string_view p) { return p == "claude" || p == "codex"; }
bool is_codex_or_quillmoret(std::string_view p) { return p == "codex" || p == "quillmoret"; }

// Mode 0600 keeps the file to its owner. Returns the error text, or nothing when the write
// succeeded.
std::optional<std::string> write_private_file(const std::string& path, std::string_view bytes) {
  if (int err = write_file_atomically(path, bytes, 0600); err != 0) return "Cannot write " + path + ": " + system_error_text(err);
  return std::nullopt;
}

PlaceholderTable make_placeholder_table(const PlaceholderValues& v) {
  // The closing braces belong to each key, so {{PROMPT_TEXT}} doesn't match inside
  // {{PROMPT_TEXT_JSON}}. The JSON form includes the surrounding quotes and escapes, ready to
  // stand as a value in a JSON argument.
  return {{"{{SKILLS_ROOT}}", to_valid_utf8(v.skills_root)},
          {"{{SESSION_ID}}", v.session_id},
          {"{{PROMPT_PATH}}", to_valid_utf8(v.prompt_path)},
          {"{{PROMPT_TEXT_JSON}}", dump_json(Json(v.prompt_text))},
          {"{{PROMPT_TEXT}}", v.prompt_text},
          {"{{WORKTREE_PATH}}", to_valid_utf8(v.worktree_path)},
          {"{{BRANCH}}", v.branch},
          {"{{BASE_BRANCH}}", v.base_branch},
          {"{{REPOSITORY_PATH}}", to_valid_utf8(v.repository_path)},
          {"{{EXECUTION_ID}}", v.execution_id},
          {"{{TASK_ID}}", v.task_id}};
}

std::string expand_prompt_placeholders(std::string text, const PlaceholderTable& table) {
  for (const auto& [placeholder, value] : table) {
    if (text.find(placeholder) == std::string::npos) continue;
    std::string out;
    size_t from = 0;
    // The search goes on behind each match in the old text, so a value that contains its own
    // placeholder can't make the loop endless. With BRANCH set to x, "a{{BRANCH}}b" gives "axb".
    for (size_t at; (at = text.find(placeholder, from)) != std::string::npos; from = at + placeholder.size()) {
      out.append(text, from, at - from);
      out += value;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

ArgvResult normalize_agent_argv(const AgentLaunchSpec& spec, const PlaceholderTable& table) {
  ArgvResult result;
  auto fail = [&](const char* message) {
    result.error = message;
    return result;
  };
  // A stored terminal command is used as it is; otherwise the command saved for piped use is
  // converted below, which works for claude and codex alone.
  std::vector<std::string> argv = spec.terminal_argv ? *spec.terminal_argv : spec.argv;
  // Arguments reach a process as C strings, so one with a NUL inside could not be passed on whole.
  if (argv.empty() || std::any_of(argv.begin(), argv.end(),
                                  [](const std::string& a) { return a.find('\0') != std::string::npos; })) {
    return fail("Scheduled agent command is invalid");
  }
  if (!spec.terminal_argv) {
    if (spec.provider == "claude") {
      bool removed = false;
      // The bound i + 4 keeps the compared window inside the list, also for commands with fewer
      // than four arguments. The loop stops after the first removal.
      for (size_t i = 0; i + 4 <= argv.size() && !removed; ++i) {
        if (std::equal(std::begin(kClaudeTransport), std::end(kClaudeTransport), argv.begin() + static_cast<std::ptrdiff_t>(i))) {
          argv.erase(argv.begin() + static_cast<std::ptrdiff_t>(i), argv.begin() + static_cast<std::ptrdiff_t>(i + 4));
          removed = true;
        }
      }
      if (!removed) return fail("Saved Claude task has an unsupported transport; save the task again");
    } else if (spec.provider == "codex") {
      // The steps depend on each other: codex exec --json - loses "exec", then "--json", then the
      // closing "-" that stands for a prompt on standard input, and leaves codex. If one of them
      // is missing, the saved command is refused rather than guessed at.
      auto exec = std::find(argv.begin(), argv.end(), "exec");
      if (exec == argv.end()) return fail("Saved Codex task has an unsupported transport; save the task again");
      argv.erase(exec);
      auto json = std::find(argv.begin(), argv.end(), "--json");
      if (json == argv.end()) return fail("Saved Codex task is missing its transport selector");
      argv.erase(json);
      if (argv.empty() || argv.back() != "-") return fail("Saved Codex task has an unsupported prompt; save the task again");
      argv.pop_back();
      if (argv.empty()) return fail("Saved Codex task has an unsupported prompt; save the task again");
    } else {
      return fail("Saved agent task has no terminal command; save the task again");
    }
  }
  if (is_codex_or_quillmoret(spec.provider) && !decides_approvals(argv)) {
    // Network access is added for this one branch base, and then only if the command chose the
    // workspace-write sandbox and said nothing about the network itself.
    if (spec.branch_base && *spec.branch_base == "scheduled-find-critical-bugs" && wants_network_access(argv)) {
      argv.push_back("-c");
      argv.push_back("sandbox_workspace_write.network_access=true");
    }
    // A scheduled run may have nobody at the terminal to answer, so codex is told not to stop for
    // approvals.
    argv.push_back("--ask-for-approval");
    argv.push_back("never");
  }
  // Expansion comes last, so the checks above judge the saved arguments and not words that a
  // prompt or path brings in.
  for (std::string& a : argv) a = expand_prompt_placeholders(std::move(a), table);
  result.value = std::move(argv);
  return result;
}

// Changes argv, env and record in place and relies on normalize_agent_argv having refused an empty
// command, since it reads the first argument directly.
AgentLaunchPlanResult prepare_agent_launch(const RunHost& host, const AgentLaunchSpec& spec,
                                           std::vector<std::string>& argv, EnvironmentMap& env,
                                           const std::string& prompt_path, ExecutionAgentInfo& record) {
  AgentLaunchPlanResult result;
  auto fail = [&](std::string message) {
    result.error = std::move(message);
    return result;
  };
  const std::string launch_id = new_uuid_v4();
  const std::string terminal_id = new_uuid_v4();
  const std::string home = env_or(env, "HOME", "");
  if (home.empty()) return fail("The remote account has no home directory");

  // The sessions folder is private state; each launch gets a new folder.
  const std::string state_dir = join_path(home, ".quillmoret");
  const std::string sessions_dir = join_path(state_dir, "agent-sessions");
  std::string why;
  if (!ensure_private_dir(sessions_dir, &why)) return fail(why);
  const std::string folder = join_path(sessions_dir, launch_id);
  // mkdir also fails when the folder exists, so a launch can't write into the files of another
  // one.
  if (::mkdir(folder.c_str(), 0700) != 0) return fail(system_error_text(errno));

  if (!record.worktree_path) return fail("Scheduled worktree is missing");
  const std::string worktree = *record.worktree_path;

  // A bare name is looked up the way the user's login shell would find it, and a name with a slash
  // is taken as given. The PATH that led to the program is passed on, so that tools started by the
  // agent are found the same way.
  if (argv.front().find('/') == std::string::npos) {
    auto path_it = env.find("PATH");
    std::optional<std::string> request_path;
    if (path_it != env.end()) request_path = path_it->second;
    auto found = resolve_login_shell_path(argv.front(), worktree, spec.shell, request_path);
    if (!found) return fail("Agent executable " + argv.front() + " is unavailable");
    argv.front() = found->path;
    env["PATH"] = found->path_env;
  }

  std::string execution_context_id;
  if (host.agents) {
    // Held just long enough to copy the id; the file work below runs without the lock.
    std::lock_guard<std::mutex> guard(host.agents->lock);
    execution_context_id = host.agents->execution_context_id;
  }
  // Assigned after the task's own variables were merged, so these values replace entries of the
  // same name.
  env["QUILLMORET_TERMINAL_ID"] = terminal_id;
  env["QUILLMORET_AGENT_LAUNCH_ID"] = launch_id;
  env["QUILLMORET_AGENT_PROVIDER"] = spec.provider;
  env["QUILLMORET_AGENT_WRAPPED_PROCESS"] = "1";
  env["QUILLMORET_EXECUTION_CONTEXT_ID"] = execution_context_id;

  if (spec.provider == "claude") {
    const std::string provider_home = env_or(env, "CLAUDE_CONFIG_DIR", home + "/.claude");
    record.provider_home_path = provider_home;
    record.history_root_path = join_path(provider_home, "projects");
    // This one path goes to three places that must agree: the hook commands that write the file,
    // the record that session discovery reads, and the agent's environment.
    const std::string hooks_path = join_path(folder, "claude-hooks.jsonl");
    record.session_log_path = hooks_path;
    // try_emplace leaves a value that the task or environment already set.
    env.try_emplace("CLAUBBIT", "1");
    std::string error;
    // The user's settings have to leave argv before the merged file is added below, so that their
    // content reaches the agent through that file.
    auto settings = take_claude_settings(argv, worktree, error);
    if (!settings) return fail(error);
    if (auto refused = merge_claude_settings(*settings, argv, hooks_path)) return fail(*refused);
    const std::string settings_path = join_path(folder, "claude-settings.json");
    if (auto write_error = write_private_file(settings_path, dump_json(*settings))) return fail(*write_error);
    argv.push_back("--settings");
    argv.push_back(settings_path);
    record.provider_settings_path = settings_path;
    env["QUILLMORET_AGENT_SESSION_LOG_PATH"] = hooks_path;
  } else if (spec.provider == "codex") {
    const std::string provider_home = env_or(env, "CODEX_HOME", home + "/.codex");
    record.provider_home_path = provider_home;
    record.history_root_path = join_path(provider_home, "sessions");
    const std::string log_path = join_path(folder, "codex-tui.jsonl");
    record.session_log_path = log_path;
    // These two variables make codex write its session log into the launch folder, at the path
    // kept in the record.
    env["CODEX_TUI_RECORD_SESSION"] = "1";
    env["CODEX_TUI_SESSION_LOG_PATH"] = log_path;
  }
  if (is_codex_or_quillmoret(spec.provider)) {
    const std::string repo = record.repository_path.value_or(worktree);
    std::vector<std::string> keys;
    for (const std::string& key : {canonical_or_written(repo), repo, worktree}) {
      // Duplicates are dropped because TOML forbids defining the same key twice. With canonical
      // path /r, repository /r and worktree /w the list is /r, /w.
      if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    std::string projects = "projects={";
    for (size_t i = 0; i < keys.size(); ++i) {
      // A JSON string also works as a quoted TOML key here, which lets paths contain spaces, dots
      // or quotes.
      projects += (i ? "," : "") + dump_json(Json(to_valid_utf8(keys[i]))) + "={trust_level=\"trusted\"}";
    }
    argv.push_back("-c");
    argv.push_back(projects + "}");
  }
  // The program's file name is tested as well, so a task with another provider name that runs
  // gemini gets the variable too.
  if (spec.provider == "gemini" || file_name(argv.front()) == "gemini") {
    env.try_emplace("GEMINI_CLI_TRUST_WORKSPACE", "true");
  }
  // Resolved before the script is composed, because its last line starts this shell.
  auto shell = terminal::resolve_user_shell(spec.shell);
  if (!shell.ok()) return fail(shell.error());
  // An empty flag would become an empty argument '' in front of the prompt, so it is refused along
  // with one holding a NUL.
  for (const std::string& flag : spec.prompt_flag) {
    if (flag.empty() || flag.find('\0') != std::string::npos) return fail("Scheduled agent prompt flag is invalid");
  }

  AgentLaunchPlan plan;
  plan.launch_script_path = join_path(folder, "launch.sh");
  plan.started_marker_path = join_path(folder, "started");
  plan.exit_code_path = join_path(folder, "exit-code");
  plan.shell = shell.value();
  std::string command;
  // Quoting each argument stops the shell from expanding anything in it; the arguments reach the
  // agent exactly as listed.
  for (size_t i = 0; i < argv.size(); ++i) command += (i ? " " : "") + shell_single_quote(argv[i]);
  const std::string prompt = shell_single_quote(prompt_path);
  if (spec.prompt_delivery == PromptDelivery::kArgument) {
    for (const std::string& flag : spec.prompt_flag) command += spaced_shell_quote(flag);
    // The double quotes keep the whole prompt one argument, whatever spaces or quotes the file
    // holds; the shell drops trailing line breaks. For the command 'a' and the flag -p the line
    // reads 'a' '-p' "$(cat '<prompt file>')".
    command += " \"$(cat " + prompt + ")\"";
  } else if (spec.prompt_delivery == PromptDelivery::kStdin) {
    command += " < " + prompt;
  }
  // The order matters: the started marker exists before the agent runs, and the exit status is
  // saved at once, because the next command would overwrite $?. The final exec leaves a login
  // shell in the terminal, so it stays usable after the agent exits.
  const std::string script = "#!/bin/sh\n"
                             "umask 077\n"
                             ": > " + shell_single_quote(plan.started_marker_path) + "\n" +
                             command + "\n"
                             "quillmoret_exit=$?\n"
                             "printf '%s\\n' \"$quillmoret_exit\" > " + shell_single_quote(plan.exit_code_path) + "\n"
                             "printf '\\n[Quillmoret] Agent exited with status %s.\\n' \"$quillmoret_exit\"\n"
                             "exec " + shell_single_quote(plan.shell) + " -l\n";
  // Needs no execute permission, since the terminal runs it through /bin/sh.
  if (auto write_error = write_private_file(plan.launch_script_path, script)) return fail(*write_error);

  // Filled in after the last step that can fail, so a failed preparation leaves no terminal or
  // launch id in the record.
  record.terminal_id = terminal_id;
  record.launch_id = launch_id;
  record.provider = spec.provider;
  record.execution_context_id = execution_context_id;
  record.command = argv;
  plan.agent = record;
  plan.environment = env;
  result.value = std::move(plan);
  return result;
}

std::string debug_argv(const std::vector<std::string>& argv) {
  std::string out = "[";
  // Writes each argument as a JSON string, so that spaces, quotes and line breaks stay visible and
  // the list fits on one log line.
  for (size_t i = 0; i < argv.size(); ++i) out += (i ? ", " : "") + dump_json(Json(argv[i]));
  return out + "]";
}

}  // namespace qm::scheduled_tasks
