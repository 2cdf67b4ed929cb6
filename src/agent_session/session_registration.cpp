/*
 * Binds a terminal to the provider session its foreground agent is running, either from ids the
 * client supplies or from ids found in the provider's own evidence. Both ways start with the same
 * request and terminal checks, and discovery ends by calling registration, so one set of rules
 * decides what enters the registry. Bindings are keyed by terminal id and owned by one client. The
 * only lock taken here is the one in FrontendState, which covers the frontend and revision but not
 * the registry's map.
 */
#include "agent_session/session_registration.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "agent_catalog/definitions.h"
#include "agent_session/agent_activity.h"
#include "agent_session/canonical_directory.h"
#include "agent_session/chat_start.h"
#include "agent_session/claude_discovery.h"
#include "agent_session/codex_discovery.h"
#include "agent_session/provider_evidence.h"
#include "base/log.h"

namespace qm::agent_session {

namespace {

// The checks registration and discovery share: the ids, the provider, the
// verified terminal's foreground and its working folder. `what` names the
// operation in the identity mismatch text.
struct CheckedTerminal {
  // Points into the VerifiedAgentTerminal passed to the check, so it must not be used after that
  // object is gone.
  const terminal::ForegroundProcess* foreground = nullptr;
  std::string cwd;
};
// `provider_session_id` is a null pointer in discovery, where the id is not known yet, and the id
// check is then skipped. `error` must not be null here. Tests on the request's text come first,
// and the folders are looked up in the file system last.
std::optional<CheckedTerminal> check_request_terminal(const std::string& terminal_id, const std::string& launch_id,
                                                      const std::string& provider,
                                                      const std::optional<std::string>* provider_session_id,
                                                      const std::string& cwd, const char* what,
                                                      const terminal::VerifiedAgentTerminal& terminal,
                                                      std::string* error) {
  auto fail = [&](std::string text) -> std::optional<CheckedTerminal> {
    *error = std::move(text);
    return std::nullopt;
  };
  if (auto e = require_uuid(terminal_id, "terminalId")) return fail(*e);
  if (auto e = require_uuid(launch_id, "launchId")) return fail(*e);
  if (!agent_catalog::parse_provider_name(provider)) return fail(agent_catalog::kProviderNameError);
  if (provider_session_id && *provider_session_id &&
      !validate_provider_session_id(**provider_session_id, error)) {
    // The validator has already written its own text to `error`.
    return std::nullopt;
  }
  if (terminal.terminal_id != terminal_id) return fail(std::string(what) + " terminal identity does not match terminalId");
  if (!terminal.foreground) return fail("remote terminal has no foreground agent process");
  // The provider named by the client has to agree with the one detected in the foreground, so a
  // request cannot bind a session of one agent to a terminal running another.
  if (terminal.foreground->detected_provider != provider) {
    return fail("remote terminal foreground process does not match the provider");
  }
  // same_path resolves no links, so both folders go through canonical_directory before they are
  // compared.
  auto terminal_cwd = canonical_directory(terminal.cwd, "terminal cwd", error);
  if (!terminal_cwd) return std::nullopt;
  auto requested = canonical_directory(cwd, "cwd", error);
  if (!requested) return std::nullopt;
  if (!same_path(*terminal_cwd, *requested)) return fail("cwd does not match the remote terminal working directory");
  return CheckedTerminal{&*terminal.foreground, *terminal_cwd};
}

}  // namespace

// The result points into registry.bindings and must not be used once that entry is erased. A
// missing binding and one owned by another client give different texts.
SessionBinding* find_terminal_binding(AgentRegistry& registry, const std::string& client_id,
                                      const std::string& terminal_id, std::string* error) {
  auto it = registry.bindings.find(terminal_id);
  if (it == registry.bindings.end()) {
    if (error) *error = kNoBinding;
    return nullptr;
  }
  if (it->second.owner_client_id != client_id) {
    if (error) *error = kBindingOfAnotherClient;
    return nullptr;
  }
  return &it->second;
}

// Tells whether a caller's ids still describe the current binding, which a later registration may
// have replaced. Both comparisons are exact, unlike the duplicate test in registration, which
// ignores ASCII case.
bool check_binding_generation(const SessionBinding& binding, const std::string& launch_id,
                              const std::string& provider_session_id, std::string* error) {
  if (binding.launch_id != launch_id) {
    if (error) *error = "launch generation no longer owns this terminal";
    return false;
  }
  if (binding.provider_session_id != provider_session_id) {
    if (error) *error = "provider session no longer owns this terminal";
    return false;
  }
  return true;
}

SessionBindingSnapshot snapshot_session_binding(const SessionBinding& binding) {
  SessionBindingSnapshot snapshot;
  // One lock hold covers the lifecycle, frontend and revision, so they describe the same moment.
  // The mutex is not recursive, so nothing called below may lock this FrontendState again.
  std::lock_guard<std::mutex> guard(binding.frontend->lock);
  snapshot.lifecycle = derive_agent_activity(binding).state;
  // The copy shares the live FrontendState; the separate frontend and revision fields are what
  // keep the values of this moment.
  snapshot.binding = binding;
  snapshot.frontend = binding.frontend->frontend;
  snapshot.revision = binding.frontend->revision;
  return snapshot;
}

// For "claude" without a provider home the result is $HOME/.claude/projects, and for "codex"
// $HOME/.codex/sessions. A provider home replaces the part before the last folder.
std::optional<std::string> default_history_root(const std::string& provider,
                                                const std::optional<std::string>& provider_home,
                                                std::string* error) {
  const char* folder = provider == "claude" ? "projects" : "sessions";
  if (provider_home) return canonical_directory(*provider_home + "/" + folder, "provider home", error);
  const char* home = std::getenv("HOME");
  // An empty HOME would otherwise give a path starting at the file system root, such as
  // /.claude/projects.
  if (!home || !*home) {
    if (error) *error = "remote HOME is unavailable for direct-session adoption";
    return std::nullopt;
  }
  const std::string base = provider == "claude" ? ".claude" : provider == "codex" ? ".codex" : ".quillmoret";
  return canonical_directory(std::string(home) + "/" + base + "/" + folder, "provider default history root", error);
}

// The registry is changed only by the last step, so each earlier return leaves the terminal's
// previous binding as it was.
RegistrationResult register_provider_session(AgentRegistry& registry, const std::string& client_id,
                                             const terminal::VerifiedAgentTerminal& terminal,
                                             const RegisterAgentSessionRequest& request) {
  std::string error;
  // 1-3. Ids, provider, the terminal's foreground and working folder.
  const std::optional<std::string> session_id = request.provider_session_id;
  auto checked = check_request_terminal(request.terminal_id, request.launch_id, request.provider, &session_id,
                                        request.cwd, "registration", terminal, &error);
  if (!checked) return error;
  // 4. The history root: the given one, else the provider's default, which
  // confines the history path without being shown.
  std::optional<std::string> root;
  std::optional<std::string> default_root;
  if (request.history_root_path) {
    root = canonical_directory(*request.history_root_path, "historyRootPath", &error);
    if (!root) return error;
  } else {
    // Kept apart from `root`, which stays empty. resolve_history_path then gets no root, so under
    // a default root the history file must already exist.
    default_root = default_history_root(request.provider, checked->foreground->provider_home, &error);
    if (!default_root) return error;
  }
  // 5. The history file, inside its root.
  auto history = resolve_history_path(request.history_path, root, "historyPath", &error);
  if (!history) return error;
  // Needed although the path is resolved: resolve_history_path confines only the parent of a
  // missing file and returns an existing one unchecked.
  if (!check_inside_history_root(*history, root ? *root : *default_root, "historyPath", &error)) return error;
  // 6. The session log.
  std::optional<std::string> session_log;
  if (request.session_log_path) {
    // Unlike the history file, a session log that is named must already exist.
    session_log = canonical_regular_file(*request.session_log_path, "sessionLogPath", &error);
    if (!session_log) return error;
  }
  // 7. The terminal's binding so far.
  uint64_t revision = 1;
  auto existing = registry.bindings.find(request.terminal_id);
  if (existing != registry.bindings.end()) {
    const SessionBinding& old = existing->second;
    if (old.owner_client_id != client_id) return std::string(kBindingOfAnotherClient);
    // With launch L1 bound to session A, a request for L1 and session B is refused, while L2 and
    // session B may replace the binding. Repeating L1 with A is allowed and refreshes it.
    if (old.launch_id == request.launch_id &&
        (old.provider != request.provider || old.provider_session_id != request.provider_session_id)) {
      return std::string("one launch generation cannot identify two provider sessions");
    }
    // The old state may be shared with a running Chat, hence the lock. The count carries on, so
    // replacing a binding at revision 4 gives 5 rather than starting again at 1.
    std::lock_guard<std::mutex> guard(old.frontend->lock);
    revision = next_revision(old.frontend->revision);
  }
  // 8. One write-capable binding per provider session.
  for (const auto& [terminal_id, other] : registry.bindings) {
    // The terminal's own entry is about to be replaced, so it cannot conflict with itself.
    if (terminal_id == request.terminal_id) continue;
    // Ids that differ only in ASCII case count as the same session, so "AB1" on one terminal
    // blocks "ab1" on another.
    if (other.execution_context_id == registry.execution_context_id && other.provider == request.provider &&
        equal_ignoring_ascii_case(other.provider_session_id, request.provider_session_id)) {
      return std::string("provider session already has a write-capable terminal binding");
    }
  }
  // 9-10. The new binding.
  const terminal::ForegroundProcess& fg = *checked->foreground;
  SessionBinding binding;
  binding.owner_client_id = client_id;
  binding.execution_context_id = registry.execution_context_id;
  binding.terminal_id = request.terminal_id;
  binding.launch_id = request.launch_id;
  binding.provider = request.provider;
  binding.provider_session_id = request.provider_session_id;
  binding.cwd = checked->cwd;
  binding.history_path = *history;
  // Exactly one of the two root fields is set: this one when the client named a root, otherwise
  // the default below.
  binding.history_root_path = root;
  binding.default_history_root = default_root;
  binding.session_log_path = session_log;
  binding.resume_command_prefix = request.resume_command_prefix;
  // A new state object, so anyone still holding the replaced binding's state cannot change this
  // one.
  binding.frontend = std::make_shared<FrontendState>();
  binding.frontend->frontend = kFrontendTerminal;
  binding.frontend->revision = revision;
  binding.terminal_process_id = fg.process_id;
  binding.terminal_process_group_id = fg.process_group_id;
  binding.terminal_process_name = fg.process_name;
  binding.terminal_process_start_marker = fg.start_marker;
  // Taken before the move below, which leaves `binding` without its contents.
  SessionBindingSnapshot snapshot = snapshot_session_binding(binding);
  registry.bindings.insert_or_assign(request.terminal_id, std::move(binding));
  return snapshot;
}

// Unset parts are left out rather than written as null: a bound outcome carries a snapshot, while
// pending and unsupported ones carry a reason.
Json discovery_outcome_to_json(const DiscoveryOutcome& outcome) {
  Json out = Json::object();
  out["status"] = outcome.status;
  if (outcome.snapshot) out["snapshot"] = session_binding_snapshot_json(*outcome.snapshot);
  if (outcome.reason) out["reason"] = *outcome.reason;
  return out;
}

// A plain text result is a failure of the request. Pending and unsupported are regular outcomes
// instead, returned with the registry unchanged.
DiscoverProviderResult discover_provider_session(AgentRegistry& registry, const std::string& client_id,
                                                 const terminal::VerifiedAgentTerminal& terminal,
                                                 const DiscoverAgentSessionRequest& request) {
  std::string error;
  // 1-3.
  auto checked = check_request_terminal(request.terminal_id, request.launch_id, request.provider, nullptr,
                                        request.cwd, "discovery", terminal, &error);
  if (!checked) return error;
  // 4. The history root; one that configuration cannot give is unsupported.
  std::string root;
  if (request.history_root_path) {
    auto given = canonical_directory(*request.history_root_path, "historyRootPath", &error);
    if (!given) return error;
    root = *given;
  } else {
    auto found = default_history_root(request.provider, checked->foreground->provider_home, &error);
    // A root named by the client that cannot be resolved is an error, but a default one that
    // cannot be found only means that discovery is unavailable here.
    if (!found) return DiscoveryOutcome{"unsupported", std::nullopt, error};
    root = *found;
  }
  // 5-6. The session log, unless a restarted agent awaits confirmation.
  auto existing = registry.bindings.find(request.terminal_id);
  std::optional<std::string> frontend;
  if (existing != registry.bindings.end()) {
    std::lock_guard<std::mutex> guard(existing->second.frontend->lock);
    // Copied once under the lock, so the log decision and the ownership test below rest on the
    // same value even if the frontend changes meanwhile.
    frontend = existing->second.frontend->frontend;
  }
  // Without a binding the optional is empty and the comparison is false, so a first discovery does
  // use the session log.
  const bool awaiting = frontend == kFrontendAwaitingConfirmation;
  std::optional<std::string> session_log;
  if (request.session_log_path && !awaiting) {
    const std::string& path = *request.session_log_path;
    const std::string name = "sessionLogPath";
    std::string log_error;
    struct stat st{};
    // lstat examines the path itself, so a link is refused below as not being a regular file.
    if (::lstat(path.c_str(), &st) != 0) {
      log_error = name + " could not be inspected: " + os_error_text(errno);
    } else if (!S_ISREG(st.st_mode)) {
      log_error = name + " is not a trusted regular file";
    } else if ((st.st_mode & 077) != 0) {
      log_error = name + " must not be accessible by group or other users";
    } else {
      session_log = canonical_regular_file(path, name, &log_error);
    }
    if (!session_log) {
      struct stat followed{};
      // A log that is absent is tolerated, and discovery goes on without it. A failure other than
      // ENOENT counts as existing, so its text is returned. A dangling link counts as absent,
      // since stat follows it.
      const bool exists = ::stat(path.c_str(), &followed) == 0 || errno != ENOENT;
      if (exists) return log_error;
    }
  }
  // 7. A binding that the terminal does not own the frontend of is left alone.
  if (existing != registry.bindings.end()) {
    if (existing->second.owner_client_id != client_id) return std::string(kBindingOfAnotherClient);
    // Only a frontend held by the terminal or awaiting confirmation may go on; one that is
    // suspended or held by Chat is refused before any evidence is read.
    if (frontend != kFrontendTerminal && !awaiting) return std::string("session discovery requires a terminal-owned frontend");
  }
  // 8-9. The provider's own evidence.
  DiscoveryResult found =
      request.provider == "claude"
          ? discover_claude_session(request, *checked->foreground, checked->cwd, root, session_log)
          : discover_codex_session(request, checked->foreground->process_group_id, checked->cwd, root, session_log);
  if (auto* failure = std::get_if<std::string>(&found)) return *failure;
  auto* session = std::get_if<DiscoveredSession>(&found);
  // Neither a failure nor a session means the evidence is not there yet, so the client may ask
  // again later.
  if (!session) {
    return DiscoveryOutcome{"pending", std::nullopt,
                            std::string("the provider has not emitted an exact durable session identity yet")};
  }
  // 10. Bind it; a binding of another session steps aside and comes back
  // when the registration fails.
  std::optional<SessionBinding> set_aside;
  // Registration refuses a second session id under the same launch id, so the entry for another
  // session has to leave the map first. An entry for the same session stays, which lets
  // registration carry its revision on.
  if (existing != registry.bindings.end() &&
      !equal_ignoring_ascii_case(existing->second.provider_session_id, session->provider_session_id)) {
    set_aside = std::move(existing->second);
    // `existing` is invalid from here on; the code below looks the terminal up by its id.
    registry.bindings.erase(existing);
  }
  // The fields are filled by position. `root` is passed even when it came from the default, so
  // registration treats it as a given root and accepts a history file that is not written yet
  // inside it.
  RegisterAgentSessionRequest registration{request.terminal_id, request.launch_id, request.provider,
                                           session->provider_session_id, request.cwd, session->history_path,
                                           root, session_log, request.resume_command_prefix};
  auto registered = register_provider_session(registry, client_id, terminal, registration);
  if (auto* failure = std::get_if<std::string>(&registered)) {
    // Puts the earlier binding back, with the same FrontendState, so a failed discovery does not
    // leave the terminal unbound.
    if (set_aside) registry.bindings.insert_or_assign(request.terminal_id, std::move(*set_aside));
    return *failure;
  }
  return DiscoveryOutcome{"bound", std::get<SessionBindingSnapshot>(std::move(registered)), std::nullopt};
}

}  // namespace qm::agent_session
