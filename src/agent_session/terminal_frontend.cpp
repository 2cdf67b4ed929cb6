/*
 * Moves one provider session between the agent running in a terminal and Chat, by ending that
 * agent and later starting it again. Stopping stores a restart plan in the binding, checks that
 * the registered process group still holds the terminal, ends the group and marks the binding
 * suspended. Starting needs that stored plan: it writes a one-time shell script, types the command
 * for it at the login shell and marks the binding as awaiting confirmation. The binding counts as
 * terminal-owned again once the provider's own files name the same session. Both directions do
 * their process work under the terminal registry lock and look the binding up again before the
 * final update.
 */
#include "agent_session/terminal_frontend.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "agent_session/agent_activity.h"
#include "agent_session/canonical_directory.h"
#include "agent_session/chat_start.h"
#include "agent_session/claude_discovery.h"
#include "agent_session/codex_discovery.h"
#include "agent_session/process_group.h"
#include "agent_session/provider_evidence.h"
#include "agent_session/session_registration.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "terminal/foreground.h"
#include "terminal/terminal_ops.h"

namespace qm::agent_session {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kExitDeadline = 5s;
// Measured from the same start as kExitDeadline, so a group that ignores SIGTERM for 3 s has about
// 2 s left to vanish after SIGKILL.
constexpr auto kKillAfter = 3s;
constexpr auto kExitPoll = 50ms;
constexpr auto kShellDeadline = 3s;
constexpr auto kShellPoll = 25ms;
constexpr auto kSubmitDeadline = 1s;
constexpr auto kSubmitPoll = 20ms;
// Running out of this time is not an error: the start still succeeds and the binding stays
// awaiting confirmation.
constexpr auto kConfirmDeadline = 1s;
constexpr auto kConfirmPoll = 50ms;

constexpr const char* kInvalidEnvironment = "Invalid terminal resume environment";

// A name `env` reads as an assignment and never as one of its options.
bool is_portable_env_name(const std::string& name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    // A digit is accepted except in first place: "A1" and "_x" pass, while "1A", "A-B" and "-i" do
    // not.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// The state sits behind a pointer, so a const binding is enough to change it. `bump` decides
// whether the revision advances with the change.
void set_frontend(const SessionBinding& binding, const char* frontend, bool bump) {
  std::lock_guard<std::mutex> guard(binding.frontend->lock);
  binding.frontend->frontend = frontend;
  if (bump) binding.frontend->revision = next_revision(binding.frontend->revision);
}

std::string frontend_of(const SessionBinding& binding) {
  std::lock_guard<std::mutex> guard(binding.frontend->lock);
  return binding.frontend->frontend;
}

// The binding's lookup and generation check, shared by both methods.
SessionBinding* find_current_binding(AgentRegistry& registry, const std::string& client_id,
                                     const TerminalFrontendRequest& request, std::string* error) {
  SessionBinding* binding = find_terminal_binding(registry, client_id, request.terminal_id, error);
  if (!binding) return nullptr;
  // The terminal may have been registered again since the caller last looked; a request carrying
  // the older launch or session must not act on the newer binding.
  if (!check_binding_generation(*binding, request.launch_id, request.provider_session_id, error)) return nullptr;
  return binding;
}

// Waits until no member of `group` but zombies is listed, sending SIGKILL
// once after kKillAfter; fails after kExitDeadline.
std::optional<std::string> wait_group_gone(pid_t group, const ProcessStatusRunner& process_status) {
  // The empty titles after "=" suppress the header, so each output line is a process. The C locale
  // keeps the output independent of the daemon's language.
  const terminal::CommandSpec ps{"/bin/ps", {"-axo", "pgid=,stat="}, {{"LC_ALL", "C"}}};
  const auto start = Clock::now();
  bool killed = false;
  for (;;) {
    if (Clock::now() - start >= kExitDeadline) return std::string("The terminal provider did not exit; Chat was not started");
    auto listed = process_status(ps);
    // A listing that failed proves nothing about the group, so it ends the wait as a failure
    // instead of counting as an exit.
    if (!listed || !WIFEXITED(listed->wait_status) || WEXITSTATUS(listed->wait_status) != 0) {
      return std::string("Could not verify provider exit");
    }
    if (!process_group_listed_alive(to_valid_utf8(listed->stdout_bytes), group)) return std::nullopt;
    // The result of the signal is not looked at, because the next listing decides whether the
    // group is gone.
    if (!killed && Clock::now() - start >= kKillAfter) {
      signal_process_group(group, SIGKILL);
      killed = true;
    }
    std::this_thread::sleep_for(kExitPoll);
  }
}

}  // namespace

Result<terminal::CapturedCommand> run_process_status(const terminal::CommandSpec& command) {
  return terminal::run_command_capture(command);
}

// With group 412, the lines "412 Z+" and "97 S" give false; adding "412 Ss" gives true.
bool process_group_listed_alive(std::string_view ps_output, int32_t group) {
  size_t start = 0;
  while (start < ps_output.size()) {
    size_t end = ps_output.find('\n', start);
    if (end == std::string_view::npos) end = ps_output.size();
    const auto words = split_ascii_whitespace(ps_output.substr(start, end - start));
    start = end + 1;
    if (words.size() < 2) continue;
    int32_t pgid = 0;
    const auto [tail, parsed] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), pgid);
    // The whole word must be a number, so "412x" is skipped and not read as 412.
    if (parsed != std::errc() || tail != words[0].data() + words[0].size() || pgid != group) continue;
    // A zombie has already exited and only waits for its parent to collect it. Counting it would
    // prolong the wait although nothing runs any more.
    if (words[1].find('Z') == std::string_view::npos) return true;
  }
  return false;
}

std::optional<std::string> validate_restart_plan(const SessionBinding& binding, const TerminalRestartRequest& plan) {
  if (auto bad = validate_resume_command(binding, plan.resume_command)) return bad;
  // Values may hold any character but NUL, since they are quoted later; a NUL cannot be part of an
  // environment string or an argument.
  for (const auto& [name, value] : plan.environment) {
    if (!is_portable_env_name(name) || value.find('\0') != std::string::npos) return std::string(kInvalidEnvironment);
  }
  return std::nullopt;
}

SuspendOutcome stop_terminal_frontend(AgentRegistry& registry, terminal::TerminalRegistry& terminals,
                                      const std::string& client_id, const TerminalFrontendRequest& request,
                                      TerminalRestartRequest plan, const ProcessStatusRunner& process_status) {
  // The flag separates a request or plan refused up front (true) from a failure met once the
  // terminal lock has been requested (false).
  auto invalid = [](std::string text) { return SuspendFailure{true, std::move(text)}; };
  auto failed = [](std::string text) { return SuspendFailure{false, std::move(text)}; };
  std::string error;
  // 1.-3. The plan is checked against the binding and kept from here on.
  SessionBinding* binding = find_current_binding(registry, client_id, request, &error);
  if (!binding) return invalid(error);
  if (auto bad = validate_restart_plan(*binding, plan)) return invalid(*bad);
  // Stored before the frontend is examined, so a repeated stop of a suspended session still
  // replaces the plan, and a later failure leaves it in place.
  binding->restart_plan = std::move(plan);

  // 4.
  auto content = terminals.lock();
  // Looked up afresh now that the terminal lock is held; the checks below work on a copy of this
  // state.
  binding = find_current_binding(registry, client_id, request, &error);
  if (!binding) return failed(error);
  const SessionBinding copy = clone_session_binding(*binding);
  // 5.-7.
  const std::string frontend = frontend_of(copy);
  // Repeating a stop is harmless: the current state is returned and no signal is sent.
  if (frontend == kFrontendTerminalSuspended || frontend == kFrontendChat) return snapshot_session_binding(*binding);
  if (frontend != kFrontendTerminal) return failed("provider session frontend is not terminal-owned");
  const std::string lifecycle = derive_agent_activity(copy).state;
  if (lifecycle != "idle" && lifecycle != "stopped") {
    return failed("provider session is not idle (lifecycle is " + lifecycle + ")");
  }
  if (!copy.restart_plan) return failed("An exact terminal resume plan is required before opening Chat; update the app");

  // 8.-9. The agent must still be the registered foreground, and not the
  // terminal's own login shell.
  auto found = terminal::find_terminal(*content, request.terminal_id);
  if (!found.ok()) return failed(found.error());
  // If the agent took the place of the login shell, ending it would end the shell too, and a later
  // start would have no prompt to type its command at.
  if (terminal::login_shell_process_group(*found.value()) == copy.terminal_process_group_id) {
    return failed("The provider replaced its login shell; open a managed terminal before switching to Chat");
  }
  auto inspected = terminal::inspect_terminal_foreground(*content, request.terminal_id, client_id);
  if (auto* e = std::get_if<std::string>(&inspected)) return failed(*e);
  auto* foreground = std::get_if<terminal::ForegroundProcess>(&inspected);
  if (!foreground) return failed("Terminal has no live foreground process");
  // Process ids are reused, so the group number alone could match a stranger; the start marker
  // must match as well before anything is signalled.
  if (foreground->process_group_id != copy.terminal_process_group_id ||
      foreground->start_marker != copy.terminal_process_start_marker) {
    return failed("Terminal foreground process changed since session registration");
  }

  // 10.-11. Only the recorded group is signalled.
  const pid_t group = copy.terminal_process_group_id;
  if (auto e = signal_process_group(group, SIGTERM)) return failed("Failed to signal terminal foreground process: " + *e);
  if (auto e = wait_group_gone(group, process_status)) return failed(*e);

  // 12.
  binding = find_terminal_binding(registry, client_id, request.terminal_id, nullptr);
  if (!binding) return failed("remote terminal binding disappeared");
  set_frontend(*binding, kFrontendTerminalSuspended, true);
  return snapshot_session_binding(*binding);
}

std::string resume_script_text(const std::string& script_path, const SessionBinding& binding,
                               const TerminalRestartRequest& plan) {
  std::map<std::string, std::string> environment = plan.environment;
  // Set after the plan's environment is copied, so the binding's ids replace plan entries of the
  // same name. is_restarted_agent later compares the launch id.
  environment["QUILLMORET_AGENT_LAUNCH_ID"] = binding.launch_id;
  environment["QUILLMORET_TERMINAL_ID"] = binding.terminal_id;
  // `exec` lets the agent take over the script's process instead of running as its child. `env`
  // reads leading NAME=value words as assignments, which is why validate_restart_plan restricts
  // the names.
  std::string exec = "exec env";
  for (const auto& [name, value] : environment) exec += " " + quote_shell_arg(name + "=" + value);
  for (const auto& word : plan.resume_command) exec += " " + quote_shell_arg(word);
  // The script deletes itself first because nothing after `exec` would run; the shell keeps
  // reading through its open file. A failed `cd` exits, so the agent never starts in the wrong
  // directory.
  return "#!/bin/sh\n/bin/rm -f -- " + quote_shell_arg(script_path) + "\ncd " + quote_shell_arg(binding.cwd) +
         " || exit\n" + exec + "\n";
}

namespace {

std::string temporary_folder() {
  const char* tmp = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, since the path is typed into a shell whose working directory can
  // differ from the daemon's.
  return tmp && tmp[0] == '/' ? std::string(tmp) : std::string("/tmp");
}

// Creates the script private from its first byte; a script that could not be
// written whole is removed.
Result<std::string> write_resume_script(const SessionBinding& binding, const TerminalRestartRequest& plan) {
  std::string folder = temporary_folder();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // Trailing slashes are gone by now: "/tmp//" gives "/tmp/quillmoret-resume-...", and "/" becomes
  // an empty prefix so that the path starts with a single slash.
  const std::string path = (folder == "/" ? "" : folder) + "/quillmoret-resume-" + new_uuid_v4() + ".sh";
  // O_EXCL makes an existing file or link of that name an error, so the plan's environment is
  // never written into a file somebody else made.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return Result<std::string>::failure(os_error_text(errno));
  const std::string text = resume_script_text(path, binding, plan);
  // The mode given to open is reduced by the umask; this restores exactly 0700.
  int failure = ::fchmod(fd, 0700) == 0 ? 0 : errno;
  for (size_t done = 0; failure == 0 && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // A write error can surface only at close, so it counts as a failure too, without hiding an
  // earlier one.
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure != 0) {
    ::unlink(path.c_str());
    return Result<std::string>::failure(os_error_text(failure));
  }
  return path;
}

// Writes the whole line within kSubmitDeadline, polling the terminal for
// room between writes.
std::optional<std::string> submit_line(int fd, std::string_view line) {
  // On a timeout part of the line may already be in the terminal; the caller then removes the
  // script.
  const auto deadline = Clock::now() + kSubmitDeadline;
  size_t done = 0;
  while (done < line.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::string("Terminal resume submission timed out");
    pollfd p{fd, POLLOUT, 0};
    // Each wait is the smaller of the time left and 20 ms: with 7 ms left it polls for 7. Less
    // than one whole millisecond left counts as timed out.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), kSubmitPoll.count())));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return os_error_text(errno);
    }
    if (ready == 0) continue;
    // Ready without POLLOUT means a hangup or an error on the descriptor, so waiting longer would
    // not help.
    if (!(p.revents & POLLOUT)) return std::string("Terminal input closed");
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EIO) return std::string("Terminal input closed");
      return os_error_text(errno);
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// Waits for the login shell to hold the terminal's foreground again.
std::optional<std::string> wait_shell_foreground(const terminal::Terminal& terminal, const std::string& client_id) {
  const auto deadline = Clock::now() + kShellDeadline;
  for (;;) {
    auto in_foreground = terminal::login_shell_in_foreground(terminal, client_id);
    if (!in_foreground) return in_foreground.error().message;
    if (*in_foreground) return std::nullopt;
    // Checked after the look at the terminal, so a shell already in the foreground succeeds at
    // once and at least one look is made.
    if (Clock::now() >= deadline) return std::string("Terminal login shell did not regain control");
    std::this_thread::sleep_for(kShellPoll);
  }
}

// A restarted agent seen in the terminal's foreground: another process than
// the registered one, of the binding's provider and launch.
bool is_restarted_agent(const terminal::ForegroundProcess& fg, const SessionBinding& binding) {
  if (fg.detected_provider != binding.provider || fg.launch_id != binding.launch_id) return false;
  // Either difference is enough: a new process that happens to get the old id still differs in its
  // start marker.
  return fg.process_id != binding.terminal_process_id || fg.start_marker != binding.terminal_process_start_marker;
}

// Whether the agent's own files name the binding's session.
bool names_bound_session(const terminal::ForegroundProcess& fg, const SessionBinding& binding) {
  // The text is dropped, because any failure here means only "not confirmed yet" to the polling
  // caller.
  std::string error;
  std::optional<std::string> root = binding.history_root_path
                                        ? canonical_directory(*binding.history_root_path, "historyRootPath", &error)
                                        : binding.default_history_root;
  if (!root) return false;
  auto cwd = canonical_directory(fg.cwd, "terminal cwd", &error);
  // An agent working in another directory is not accepted as this binding's agent, whatever its
  // files say.
  if (!cwd || !same_path(*cwd, binding.cwd)) return false;
  const DiscoverAgentSessionRequest request{binding.terminal_id, binding.launch_id, binding.provider, binding.cwd,
                                            root, binding.session_log_path, binding.resume_command_prefix};
  // Claude is searched by the foreground process itself, any other provider by its process group.
  DiscoveryResult found =
      binding.provider == "claude"
          ? discover_claude_session(request, fg, *cwd, *root, binding.session_log_path)
          : discover_codex_session(request, fg.process_group_id, *cwd, *root, binding.session_log_path);
  auto* session = std::get_if<DiscoveredSession>(&found);
  // Nothing found yet and a failed discovery both count as no; ids are compared without regard to
  // ASCII case.
  return session && equal_ignoring_ascii_case(session->provider_session_id, binding.provider_session_id);
}

}  // namespace

Result<SessionBindingSnapshot> start_terminal_frontend(AgentRegistry& registry, terminal::TerminalRegistry& terminals,
                                                       const std::string& client_id,
                                                       const TerminalFrontendRequest& request) {
  using Outcome = Result<SessionBindingSnapshot>;
  auto content = terminals.lock();
  std::string error;
  // 1.-2.
  SessionBinding* binding = find_current_binding(registry, client_id, request, &error);
  if (!binding) return Outcome::failure(error);
  const SessionBinding copy = clone_session_binding(*binding);
  const std::string frontend = frontend_of(copy);
  // While confirmation is pending the command has already been typed, so a second call must not
  // type it again. This path returns the state as it is and does not resume the polling.
  if (frontend == kFrontendTerminal || frontend == kFrontendAwaitingConfirmation) {
    return snapshot_session_binding(*binding);
  }
  // 3. No Chat may still run the session.
  for (const auto& [id, run] : registry.runs) {
    // Two processes writing one session would conflict, so an uncompleted run blocks the start. It
    // must match both the terminal and the session; other runs do not matter.
    std::lock_guard<std::mutex> guard(run->lock);
    if (!run->completed && run->terminal_id == copy.terminal_id &&
        equal_ignoring_ascii_case(run->provider_session_id, copy.provider_session_id)) {
      return Outcome::failure("structured chat must stop before the terminal frontend resumes");
    }
  }
  // 4.
  if (!copy.restart_plan) return Outcome::failure("The exact terminal resume plan is missing");
  if (auto bad = validate_resume_command(copy, copy.restart_plan->resume_command)) return Outcome::failure(*bad);

  // 5.-8. One try of the terminal's input lock, held until the line is out.
  auto found = terminal::find_terminal(*content, request.terminal_id);
  if (!found.ok()) return Outcome::failure(found.error());
  const terminal::TerminalHandle terminal = found.value();
  {
    // Tried once and not waited for, because the registry lock is held meanwhile. The scope ends
    // before the confirmation loop, so input is not blocked during that second.
    std::unique_lock<std::mutex> input = terminal::try_lock_terminal_input(*terminal);
    if (!input.owns_lock()) return Outcome::failure("Terminal input is busy");
    // Without this the line would go to whatever program holds the foreground, as if the user had
    // typed it there.
    if (auto e = wait_shell_foreground(*terminal, client_id)) return Outcome::failure(*e);
    auto script = write_resume_script(copy, *copy.restart_plan);
    if (!script) return Outcome::failure(script.error().message);
    // \x15 is Ctrl-U, which clears anything already typed at the prompt, and \r acts as Enter. Its
    // hex escape ends at "/"; a hex digit directly after it would be read as part of the escape.
    // The script has not run if submission fails, so it is removed here.
    if (auto e = submit_line(terminal::terminal_input_fd(*terminal), "\x15/bin/sh " + quote_shell_arg(*script) + "\r")) {
      ::unlink(script->c_str());
      return Outcome::failure(*e);
    }
  }
  // 9.
  set_frontend(*binding, kFrontendAwaitingConfirmation, true);

  // 10. The resumed agent, confirmed by its own files.
  std::optional<terminal::ForegroundProcess> restarted;
  bool confirmed = false;
  const auto deadline = Clock::now() + kConfirmDeadline;
  while (!confirmed) {
    auto inspected = terminal::inspect_terminal_foreground(*content, request.terminal_id, client_id);
    if (auto* fg = std::get_if<terminal::ForegroundProcess>(&inspected); fg && is_restarted_agent(*fg, copy)) {
      // Kept even when the files do not name the session yet, so the new process is recorded below
      // in either case.
      restarted = *fg;
      confirmed = names_bound_session(*fg, copy);
    }
    if (confirmed || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(kConfirmPoll);
  }

  // 11.
  binding = find_terminal_binding(registry, client_id, request.terminal_id, nullptr);
  if (!binding) return Outcome::failure("remote terminal binding disappeared");
  // A later stop compares the foreground with these fields; the old process's values would make it
  // refuse the resumed agent.
  if (restarted) {
    binding->terminal_process_id = restarted->process_id;
    binding->terminal_process_group_id = restarted->process_group_id;
    binding->terminal_process_name = restarted->process_name;
    binding->terminal_process_start_marker = restarted->start_marker;
  }
  // The revision is left as it was set for awaiting confirmation. Without confirmation the call
  // still succeeds, and the snapshot shows the pending state.
  if (confirmed) set_frontend(*binding, kFrontendTerminal, false);
  return snapshot_session_binding(*binding);
}

}  // namespace qm::agent_session
