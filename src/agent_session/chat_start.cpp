/*
 * Checks a request to start a structured chat, launches its provider process and records the run
 * in the registry. The request is read from JSON first. The start then validates it in numbered
 * steps, and the steps before the launch leave no run behind when they fail. A run either joins a
 * shared app server or gets its own process with three pipes, two reader threads and an exit
 * watcher. The registry is used under the chat lock, which is released only while the initial
 * input is written. A failure after the run is recorded undoes the process, the registry entry and
 * the frontend takeover.
 */
#include "agent_session/chat_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <limits>

#include "agent_session/app_server/shared_app_server.h"
#include "agent_session/canonical_directory.h"
#include "agent_session/chat_control.h"
#include "agent_session/process_group.h"
#include "agent_session/provider_command.h"
#include "agent_session/provider_evidence.h"
#include "agent_session/provider_threads.h"
#include "agent_session/session_registration.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/process.h"
#include "terminal/terminal_create.h"

namespace qm::agent_session {

namespace {

using Env = std::map<std::string, std::string>;

// The order is part of the request format: a position here is both the index passed to FieldReader
// and the place of the value when the parameters come as an array. Moving a name means changing
// the numbers in read_start_request too.
constexpr const char* kStartFields[] = {"terminalId", "launchId", "providerSessionId", "runId",
                                        "command",    "cwd",      "shell",             "environment",
                                        "stdin",      "keepStdinOpen", "sharedAppServer"};
constexpr const char* kAgentProgram = "quillmoret";

// One member of the request: absent, or present with its JSON value.
class FieldReader {
 public:
  // Keeps a reference to the parameters and the caller's error pointer, so both must outlive the
  // reader.
  FieldReader(const Json& params, std::string* error) : params_(params), error_(error) {}

  // Returns null only when the member is absent. A member present as JSON null comes back as a
  // value, which the required readers refuse as a wrong type and the optional ones treat like an
  // absent one.
  const Json* get(size_t index) const {
    if (params_.is_array()) return index < params_.size() ? &params_[index] : nullptr;
    auto it = params_.find(kStartFields[index]);
    return it == params_.end() ? nullptr : &*it;
  }

  bool text(size_t index, std::string& out) {
    const Json* v = get(index);
    if (!v) return missing(index);
    if (!v->is_string()) return wrong(index, "a string");
    out = v->get<std::string>();
    return true;
  }
  // Absent and null both succeed and leave `out` as it was, so the default in the request struct
  // stands. `flag` does the same.
  bool optional_text(size_t index, std::optional<std::string>& out) {
    const Json* v = get(index);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return wrong(index, "a string");
    out = v->get<std::string>();
    return true;
  }
  bool flag(size_t index, bool& out) {
    const Json* v = get(index);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return wrong(index, "a boolean");
    out = v->get<bool>();
    return true;
  }
  // Items are appended as they are checked, so a bad item leaves `out` partly filled. That does no
  // harm here because read_start_request drops the whole request on failure.
  bool text_list(size_t index, std::vector<std::string>& out) {
    const Json* v = get(index);
    if (!v) return missing(index);
    if (!v->is_array()) return wrong(index, "an array of strings");
    for (const auto& item : *v) {
      if (!item.is_string()) return wrong(index, "an array of strings");
      out.push_back(item.get<std::string>());
    }
    return true;
  }
  bool text_map(size_t index, Env& out) {
    const Json* v = get(index);
    if (!v) return missing(index);
    if (!v->is_object()) return wrong(index, "an object of strings");
    for (const auto& [key, value] : v->items()) {
      if (!value.is_string()) return wrong(index, "an object of strings");
      out[key] = value.get<std::string>();
    }
    return true;
  }

 private:
  bool missing(size_t index) {
    *error_ = std::string("missing field `") + kStartFields[index] + "`";
    return false;
  }
  bool wrong(size_t index, const char* expected) {
    *error_ = std::string("invalid type for field `") + kStartFields[index] + "`: expected " + expected;
    return false;
  }

  const Json& params_;
  std::string* error_;
};

// Entries are later joined as NAME=value C strings. A name "A=B" with value "c" would become
// "A=B=c" and be read as A set to "B=c", and a NUL would cut the entry short. A '=' in the value
// is fine, since the first one ends the name.
bool is_valid_env_entry(const std::string& name, const std::string& value) {
  return !name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
         value.find('\0') == std::string::npos;
}

std::vector<std::string> to_env_list(const Env& env) {
  std::vector<std::string> list;
  list.reserve(env.size());
  for (const auto& [name, value] : env) list.push_back(name + "=" + value);
  return list;
}

// Runs the version probe with the daemon's environment overlaid by the request's, and remembers
// the answer per executable path. The entry counts only while the file's modification time matches
// to the nanosecond, so a replaced program is probed again.
std::optional<std::string> probe_agent_version(AgentRegistry& registry, const std::string& executable,
                                               const Env& request_env, const std::string& cwd) {
  Env env = terminal::daemon_environment();
  for (const auto& [name, value] : request_env) env[name] = value;
  struct stat st{};
  // Without a modification time there is nothing to check a cached answer against, so this result
  // is not stored.
  if (::stat(executable.c_str(), &st) != 0) return probe_program_version(executable, cwd, env);
  auto it = registry.version_cache.find(executable);
  if (it != registry.version_cache.end() && it->second.mtime_seconds == st.st_mtim.tv_sec &&
      it->second.mtime_nanoseconds == st.st_mtim.tv_nsec) {
    return it->second.version;
  }
  CachedVersion cached{st.st_mtim.tv_sec, st.st_mtim.tv_nsec, probe_program_version(executable, cwd, env)};
  registry.version_cache[executable] = cached;
  return cached.version;
}

// The variables a provider's command sets itself: the request's, and those
// the start added or changed over the daemon's own.
Env explicitly_set(const Env& daemon_env, const Env& request_env, const Env& env) {
  Env out;
  for (const auto& [name, value] : env) {
    // A requested variable is kept even when its value equals the daemon's. Otherwise only a new
    // name or a different value counts, so a HOME passed on unchanged is left out.
    auto inherited = daemon_env.find(name);
    if (request_env.count(name) || inherited == daemon_env.end() || inherited->second != value) out[name] = value;
  }
  return out;
}

// Owns both ends of the provider's three pipes. Whatever has not been handed on with `take` is
// closed by the destructor, which covers the early returns of the start.
struct ProviderPipes {
  int stdin_read = -1, stdin_write = -1;
  int stdout_read = -1, stdout_write = -1;
  int stderr_read = -1, stderr_write = -1;

  ~ProviderPipes() {
    for (int fd : {stdin_read, stdin_write, stdout_read, stdout_write, stderr_read, stderr_write}) {
      if (fd >= 0) ::close(fd);
    }
  }
  // Each pair is stored as soon as it exists, so when a later pipe2 fails the earlier ends are
  // still closed by the destructor. Close-on-exec keeps these descriptors out of other programs
  // the daemon starts, where a stray write end would hold back the end of file.
  bool open(int* error) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return (*error = errno, false);
    stdin_read = in[0];
    stdin_write = in[1];
    if (::pipe2(out, O_CLOEXEC) != 0) return (*error = errno, false);
    stdout_read = out[0];
    stdout_write = out[1];
    if (::pipe2(err, O_CLOEXEC) != 0) return (*error = errno, false);
    stderr_read = err[0];
    stderr_write = err[1];
    // Our end of the provider's input never blocks: writes wait with a deadline.
    int flags = ::fcntl(stdin_write, F_GETFL);
    if (flags < 0 || ::fcntl(stdin_write, F_SETFL, flags | O_NONBLOCK) != 0) return (*error = errno, false);
    return true;
  }
  // Passes ownership to the caller. The -1 left behind keeps the destructor from closing the same
  // number a second time, when it may already belong to another file.
  static int take(int& fd) {
    int out = fd;
    fd = -1;
    return out;
  }
};

// Forgets a run whose start failed after it was recorded: the process and
// its group are gone and the readers have had their chance to finish.
void abandon_started_run(AgentRegistry& registry, std::unique_lock<std::mutex>& chat_lock, const std::string& run_id,
                         const std::shared_ptr<ChatRun>& run, WatchedThread& out_reader, WatchedThread& err_reader) {
  pid_t child, group;
  {
    // The ids are copied out and cleared under the run lock, but the process is stopped after the
    // lock is released, because the readers need that lock to record events and must be able to
    // finish.
    std::lock_guard<std::mutex> guard(run->lock);
    child = run->child;
    group = run->process_group;
    run->child = 0;
    run->stopping = true;
    if (run->stdin_fd >= 0) ::close(run->stdin_fd);
    run->stdin_fd = -1;
  }
  stop_child_and_group(child, group);
  join_thread_briefly(out_reader);
  join_thread_briefly(err_reader);
  // Callers arrive with or without the chat lock, depending on whether the initial input was being
  // written. It is held on return either way. The run lock is already free here, which keeps the
  // order of chat lock before run lock.
  if (!chat_lock.owns_lock()) chat_lock.lock();
  auto it = registry.runs.find(run_id);
  // The id may have been removed or given to another run while the chat lock was free, so the
  // entry goes only if it is still this run.
  if (it != registry.runs.end() && it->second == run) registry.runs.erase(it);
}

// The binding's frontend while a Chat takes its session over: "chat" once the
// run is recorded, back to what it was when the start fails, and back to
// "terminalSuspended" when the provider exits.
class ChatFrontend {
 public:
  explicit ChatFrontend(std::shared_ptr<FrontendState> state) : state_(std::move(state)) {}

  // Remembers the old frontend with its revision and also the new revision, which is how
  // `give_back` later tells its own change from someone else's. Without a binding there is no
  // state and the methods do nothing.
  void take() {
    if (!state_) return;
    std::lock_guard<std::mutex> guard(state_->lock);
    previous_ = {state_->frontend, state_->revision};
    state_->frontend = kFrontendChat;
    state_->revision = next_revision(state_->revision);
    taken_revision_ = state_->revision;
  }
  // Undoes `take` unless something changed the frontend since.
  void give_back() {
    if (!state_ || !previous_) return;
    std::lock_guard<std::mutex> guard(state_->lock);
    // The name alone is not enough: another change could have set "chat" again, and the revision
    // shows that. When both match, the old revision is restored along with the old name.
    if (state_->frontend == kFrontendChat && state_->revision == taken_revision_) {
      state_->frontend = previous_->first;
      state_->revision = previous_->second;
    }
    // A second call then finds nothing to undo.
    previous_.reset();
  }
  // Run by the exit watcher. Only a frontend the Chat still holds goes back:
  // the terminal may have resumed the session after the run completed.
  ExitHook on_exit() const {
    if (!state_) return {};
    // The hook holds its own reference to the state, because it runs after the start has returned
    // and this object is gone.
    return [state = state_] {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->frontend != kFrontendChat) return;
      state->frontend = kFrontendTerminalSuspended;
      state->revision = next_revision(state->revision);
    };
  }

 private:
  std::shared_ptr<FrontendState> state_;
  std::optional<std::pair<std::string, uint64_t>> previous_;
  uint64_t taken_revision_ = 0;
};

}  // namespace

// Returns nothing when the command is acceptable, else the error text. The program's file name
// must equal the provider, and the session id must appear where that provider reads it.
std::optional<std::string> validate_resume_command(const SessionBinding& binding,
                                                   const std::vector<std::string>& command) {
  if (command.empty()) return std::string(kInvalidCommand);
  for (const auto& part : command) {
    if (part.find('\0') != std::string::npos) return std::string(kInvalidCommand);
  }
  if (file_name(command[0]) != binding.provider) return std::string("structured command executable does not match the provider");
  const std::string& id = binding.provider_session_id;
  if (binding.provider == "claude") {
    for (size_t i = 0; i < command.size(); ++i) {
      // The id must directly follow the flag or be joined to it with '='. With "--resume", "-p",
      // id the pair does not match and the command is refused.
      if (command[i] == "--resume" && i + 1 < command.size() && command[i + 1] == id) return std::nullopt;
      if (command[i] == "--resume=" + id) return std::nullopt;
    }
  } else {
    // For the other providers the id may stand anywhere after the first "resume", so options may
    // come between: "codex", "resume", "-x", id passes, while "codex", id, "resume" does not.
    auto resume = std::find(command.begin(), command.end(), "resume");
    if (resume != command.end() && std::find(resume + 1, command.end(), id) != command.end()) return std::nullopt;
  }
  return std::string("structured command does not resume the exact provider session");
}

std::optional<StartStructuredChatRequest> read_start_request(const Json& params, std::string* error) {
  // An array has no names to tell which value is left out, so it must be full length, with null
  // standing for an absent optional value.
  if (params.is_array() && params.size() != std::size(kStartFields)) {
    *error = "invalid length " + std::to_string(params.size()) + ", expected 11 values";
    return std::nullopt;
  }
  if (!params.is_object() && !params.is_array()) {
    *error = "invalid type: expected an object of structured chat parameters";
    return std::nullopt;
  }
  StartStructuredChatRequest r;
  FieldReader read(params, error);
  // The chain stops at the first failure, so `error` describes the first bad field in this order.
  if (read.text(0, r.terminal_id) && read.text(1, r.launch_id) && read.text(2, r.provider_session_id) &&
      read.optional_text(3, r.run_id) && read.text_list(4, r.command) && read.text(5, r.cwd) &&
      read.optional_text(6, r.shell) && read.text_map(7, r.environment) && read.text(8, r.stdin_text) &&
      read.flag(9, r.keep_stdin_open) && read.flag(10, r.shared_app_server)) {
    return r;
  }
  return std::nullopt;
}

std::optional<std::string> require_uuid(const std::string& value, const std::string& name) {
  if (is_valid_uuid(value)) return std::nullopt;
  return name + " must be a UUID";
}

std::string provider_name_for_command(const std::vector<std::string>& command) {
  // Looks past a launcher, but only within the first three words. "node" followed by a path
  // containing "/@anthropic-ai/claude-code/" gives "claude" from the second word, and "env",
  // "codex" gives "codex". A name in the fourth word is not seen and the result is "unknown".
  for (size_t i = 0; i < command.size() && i < 3; ++i) {
    const std::string name = file_name(command[i]);
    if (name == "quillmoret" || name == "codex" || name == "claude") return name;
    if (command[i].find("/@anthropic-ai/claude-code/") != std::string::npos) return "claude";
  }
  return "unknown";
}

// Layers the request's variables over the daemon's, then sets the daemon's own variables last so
// that a request cannot override them. Without a daemon socket in the daemon's environment, the
// plain overlay is returned.
Env build_provider_environment(const Env& daemon_env, const Env& request_env, const std::string& run_id,
                               const std::string& cwd, const std::string& terminal_id, bool is_agent_program,
                               bool managed_bin_ok) {
  Env env = daemon_env;
  for (const auto& [name, value] : request_env) env[name] = value;
  auto socket = daemon_env.find("QUILLMORET_DAEMON_SOCKET_PATH");
  if (socket == daemon_env.end()) return env;
  env["QUILLMORET_SOCKET_PATH"] = socket->second;
  env["QUILLMORET_CHAT_RUN_ID"] = run_id;
  env["QUILLMORET_WORKTREE_PATH"] = cwd;
  env["QUILLMORET_REMOTE"] = "1";
  env["QUILLMORET_DAEMON_VERSION"] = kDaemonVersion;
  if (terminal_id.empty()) {
    // Drops a terminal id inherited from the daemon or sent in the request, since this run has no
    // terminal.
    env.erase("QUILLMORET_TERMINAL_ID");
  } else {
    env["QUILLMORET_TERMINAL_ID"] = terminal_id;
  }

  auto home = daemon_env.find("HOME");
  if (home == daemon_env.end() || !managed_bin_ok) return env;
  const std::string bin = home->second + "/.quillmoret/bin";
  // PATH entries are separated by ':', so a folder containing one would be read as two entries.
  if (bin.find(':') != std::string::npos) return env;
  std::string base;
  if (auto p = request_env.find("PATH"); p != request_env.end()) {
    base = p->second;
  } else if (auto d = daemon_env.find("PATH"); d != daemon_env.end()) {
    base = d->second;
  }
  std::vector<std::string> entries = base.empty() ? std::vector<std::string>{} : terminal::split_path_list(base);
  // Other programs keep their PATH when it already lists the managed folder, wherever it stands.
  // The agent program gets the folder in front regardless. With HOME=/home/u and PATH=/usr/bin the
  // result is "/home/u/.quillmoret/bin:/usr/bin", and with an empty PATH it is the folder alone.
  if (!is_agent_program) {
    for (const auto& entry : entries) {
      if (entry == bin) return env;
    }
  }
  std::string joined = bin;
  for (const auto& entry : entries) joined += ":" + entry;
  env["PATH"] = joined;
  return env;
}

// The caller must hold `chat_lock`, because the registry is read at once and the lock is released
// later for the input. A start with its own provider process returns with the lock held again,
// whether it succeeds or fails.
StartOutcome start_structured_chat(AgentRegistry& registry, std::unique_lock<std::mutex>& chat_lock,
                                   const std::string& client_id, StartStructuredChatRequest request) {
  StartOutcome outcome;
  auto fail = [&](std::string text) {
    outcome.error = std::move(text);
    return outcome;
  };

  // 1. A terminal binding is all three ids or none.
  const bool has_terminal = !request.terminal_id.empty();
  // Each id is compared with the terminal id for being present. With a terminalId but no launchId,
  // true differs from false and the start is refused.
  if (has_terminal != !request.launch_id.empty() || has_terminal != !request.provider_session_id.empty()) {
    return fail("terminalId, launchId, and providerSessionId must be supplied together");
  }
  std::string error;
  // The session the run continues: a copy of the binding, taken from a
  // terminal whose agent was suspended for it.
  std::optional<SessionBinding> bound;
  if (has_terminal) {
    SessionBinding* binding = find_terminal_binding(registry, client_id, request.terminal_id, &error);
    if (!binding) return fail(error);
    if (!check_binding_generation(*binding, request.launch_id, request.provider_session_id, &error)) return fail(error);
    bound = clone_session_binding(*binding);
    std::lock_guard<std::mutex> guard(bound->frontend->lock);
    if (bound->frontend->frontend != kFrontendTerminalSuspended) {
      return fail("terminal frontend must be suspended before structured chat starts");
    }
  }

  // 2. The working folder.
  auto cwd = canonical_directory(request.cwd, "cwd", &error);
  if (!cwd) return fail(error);

  // 3.-4. The command.
  if (!bound) {
    // A bound command is checked after resolution instead, by validate_resume_command.
    if (request.command.empty()) return fail(kInvalidCommand);
    for (const auto& part : request.command) {
      if (part.empty() || part.find('\0') != std::string::npos) return fail(kInvalidCommand);
    }
  }
  auto resolved_outcome = resolve_provider_command(request.command, request.environment, *cwd, request.shell);
  if (auto* text = std::get_if<std::string>(&resolved_outcome)) return fail(*text);
  auto& resolved = std::get<ResolvedProviderCommand>(resolved_outcome);
  // The PATH found during resolution replaces the requested one, so the version probe and the
  // provider both see it, and it passes through the environment check below.
  if (resolved.path) request.environment["PATH"] = *resolved.path;

  // 5.-6. A bound run resumes exactly the binding's session in its folder.
  if (bound) {
    if (!same_path(*cwd, bound->cwd)) return fail("structured chat cwd does not match the provider session");
    if (auto bad = validate_resume_command(*bound, resolved.command)) return fail(*bad);
  }

  // 7. The environment.
  for (const auto& [name, value] : request.environment) {
    if (!is_valid_env_entry(name, value)) return fail("structured provider environment is invalid");
  }

  // 8. The run id.
  const std::string run_id = request.run_id ? *request.run_id : new_uuid_v4();
  if (auto bad = require_uuid(run_id, "runId")) return fail(*bad);
  // Completed runs still in the registry count as well, so their ids cannot be used again while
  // they are kept.
  if (registry.runs.count(run_id)) return fail("structured chat run already exists");

  // 9. One live Chat per provider session.
  if (!request.provider_session_id.empty()) {
    for (const auto& [id, other] : registry.runs) {
      std::lock_guard<std::mutex> guard(other->lock);
      // A completed run does not block a new one. Each run lock is held just for its own
      // comparison, taken after the chat lock as the lock order demands.
      if (!other->completed && equal_ignoring_ascii_case(other->provider_session_id, request.provider_session_id)) {
        return fail("the provider session already has a running chat frontend");
      }
    }
  }

  // 10. The version of the product's own agent program.
  const std::string& executable = resolved.command[0];
  const bool is_agent_program = file_name(executable) == kAgentProgram;
  std::optional<std::string> version;
  if (is_agent_program) version = probe_agent_version(registry, executable, request.environment, *cwd);

  // 11.-12. The process: a shared app server of the agent program, or a
  // provider of the run's own.
  const bool shared = request.shared_app_server && !has_terminal && is_agent_program && request.keep_stdin_open &&
                      resolved.command.back() == "app-server";
  const Env daemon_env = terminal::daemon_environment();
  // Without the socket variable build_provider_environment returns before it looks at this flag,
  // so the check is skipped.
  bool managed_bin_ok = true;
  if (daemon_env.count("QUILLMORET_DAEMON_SOCKET_PATH")) managed_bin_ok = terminal::managed_bin_usable(daemon_env);
  const Env env = build_provider_environment(daemon_env, request.environment, run_id, *cwd, request.terminal_id,
                                             is_agent_program, managed_bin_ok);
  // A shared run has no terminal binding, so there is no frontend to take over on this path. The
  // command must also end in "app-server" and keep its input open, otherwise the run gets a
  // process of its own.
  if (shared) {
    // 13. The server creates the run and writes the initial input.
    app_server::PreparedAppServerCommand prepared{executable, app_server::app_server_arguments(resolved.command), env,
                                                  explicitly_set(daemon_env, request.environment, env), *cwd};
    return app_server::spawn_structured_provider(registry, client_id, run_id, prepared, resolved.command, *cwd,
                                                 request.stdin_text, executable, version);
  }
  SpawnSpec spec;
  spec.program = executable;
  spec.argv = resolved.command;
  spec.env = to_env_list(env);
  spec.working_dir = *cwd;

  // 14. Start it in a process group of its own.
  ProviderPipes pipes;
  int spawn_error = 0;
  if (!pipes.open(&spawn_error)) return fail("failed to start structured provider process: " + os_error_text(spawn_error));
  spec.stdin_fd = pipes.stdin_read;
  spec.stdout_fd = pipes.stdout_write;
  spec.stderr_fd = pipes.stderr_write;
  std::optional<pid_t> pid = spawn_process(spec, &spawn_error);
  if (!pid) return fail("failed to start structured provider process: " + os_error_text(spawn_error));
  ::close(ProviderPipes::take(pipes.stdin_read));
  ::close(ProviderPipes::take(pipes.stdout_write));
  ::close(ProviderPipes::take(pipes.stderr_write));

  // 17.-18. The run.
  auto run = std::make_shared<ChatRun>();
  run->owner_client_id = client_id;
  run->provider = bound ? bound->provider : provider_name_for_command(resolved.command);
  // An unbound run starts without a session id and can learn it from the provider's records.
  if (bound) {
    run->terminal_id = bound->terminal_id;
    run->provider_session_id = bound->provider_session_id;
  }
  run->cwd = *cwd;
  if (auto it = request.environment.find("QUILLMORET_SHARED_SESSION_ID"); it != request.environment.end()) {
    run->shared_session_id = it->second;
  }
  run->child = *pid;
  run->process_group = *pid;
  // From here the run owns the write end, and later code closes it through the run under the run
  // lock.
  run->stdin_fd = ProviderPipes::take(pipes.stdin_write);
  registry.runs[run_id] = run;
  // 19. The Chat owns the session before any of its threads runs.
  ChatFrontend frontend(bound ? bound->frontend : nullptr);
  frontend.take();

  // 20. The readers first, so a provider that answers while its input is
  // still being written is heard.
  WatchedThread out_reader, err_reader;
  // Creating a thread can throw when the system has no room for one. The run is already recorded
  // and its process is running by then, so the failure has to undo both.
  try {
    out_reader = start_record_reader(run_id, run, registry.event_sink, ProviderPipes::take(pipes.stdout_read));
    err_reader = start_diagnostic_reader(run_id, run, registry.event_sink, ProviderPipes::take(pipes.stderr_read));
  } catch (const std::system_error& e) {
    abandon_started_run(registry, chat_lock, run_id, run, out_reader, err_reader);
    frontend.give_back();
    return fail(std::string("failed to start structured provider process: ") + e.what());
  }

  // 15. The initial input, written without the chat lock so a provider that
  // does not read cannot hold up the other chat methods.
  if (!request.stdin_text.empty()) {
    int fd;
    {
      std::lock_guard<std::mutex> guard(run->lock);
      // The write uses its own duplicate because another chat method may close the run's
      // descriptor once the chat lock is free. The duplicate stays valid until this function
      // closes it. The minimum of 3 keeps it off the standard streams.
      fd = ::fcntl(run->stdin_fd, F_DUPFD_CLOEXEC, 3);
    }
    MaybeError write_error;
    if (fd < 0) {
      write_error = os_error_text(errno);
    } else {
      chat_lock.unlock();
      write_error = write_provider_input(*run, fd, request.stdin_text);
      ::close(fd);
    }
    // A failed duplicate arrives here with the chat lock still held, a failed write without it;
    // abandon_started_run accepts both. Past this block the lock is known to be free, so taking it
    // again cannot lock twice.
    if (write_error) {
      abandon_started_run(registry, chat_lock, run_id, run, out_reader, err_reader);
    frontend.give_back();
      return fail("failed to write structured provider stdin: " + *write_error);
    }
    chat_lock.lock();
  }
  // With the duplicate already closed, this ends the provider's input and lets it see the end of
  // file. The run's descriptor may have been closed while the chat lock was free, hence the test.
  if (!request.keep_stdin_open) {
    std::lock_guard<std::mutex> guard(run->lock);
    if (run->stdin_fd >= 0) ::close(run->stdin_fd);
    run->stdin_fd = -1;
  }

  // The watcher comes last because it takes over both reader threads, and the input step above
  // still needs them for its own cleanup.
  try {
    start_exit_watcher(run_id, run, registry.event_sink, std::move(out_reader), std::move(err_reader),
                       frontend.on_exit());
  } catch (const std::system_error& e) {
    abandon_started_run(registry, chat_lock, run_id, run, out_reader, err_reader);
    frontend.give_back();
    return fail(std::string("failed to start structured provider process: ") + e.what());
  }

  StartedChat started;
  started.run_id = run_id;
  started.executable = executable;
  started.version = version;
  outcome.started = std::move(started);
  return outcome;
}

}  // namespace qm::agent_session
