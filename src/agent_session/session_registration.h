// Registration of a terminal's provider session, the binding lookups and the
// discovery that finds the session from the provider's own files. Every
// call here runs under the chat lock; the ones given a verified terminal
// also under the terminal registry lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent_session/agent_registry.h"
#include "agent_session/session_binding.h"
#include "base/json.h"
#include "terminal/foreground.h"

namespace qm::agent_session {

struct RegisterAgentSessionRequest {
  std::string terminal_id;
  std::string launch_id;
  std::string provider;
  std::string provider_session_id;
  std::string cwd;
  std::string history_path;
  std::optional<std::string> history_root_path;
  std::optional<std::string> session_log_path;
  std::optional<std::string> resume_command_prefix;
};

struct DiscoverAgentSessionRequest {
  std::string terminal_id;
  std::string launch_id;
  std::string provider;
  std::string cwd;
  std::optional<std::string> history_root_path;
  std::optional<std::string> session_log_path;
  std::optional<std::string> resume_command_prefix;
};

// A session named by the provider's evidence: its id and canonical history.
struct DiscoveredSession {
  std::string provider_session_id;
  std::string history_path;
};
// Nothing found yet, a session, or the failure text.
using DiscoveryResult = std::variant<std::monostate, DiscoveredSession, std::string>;

// The caller's binding of the terminal, or nullptr with kNoBinding or
// kBindingOfAnotherClient in `error`.
SessionBinding* find_terminal_binding(AgentRegistry& registry, const std::string& client_id,
                                      const std::string& terminal_id, std::string* error);
// Exact comparisons of the launch and then the provider session.
bool check_binding_generation(const SessionBinding& binding, const std::string& launch_id,
                              const std::string& provider_session_id, std::string* error);
// Takes the binding's frontend lock while the activity is derived.
SessionBindingSnapshot snapshot_session_binding(const SessionBinding& binding);

using RegistrationResult = std::variant<SessionBindingSnapshot, std::string>;
RegistrationResult register_provider_session(AgentRegistry& registry, const std::string& client_id,
                                             const terminal::VerifiedAgentTerminal& terminal,
                                             const RegisterAgentSessionRequest& request);

// The default history root of a provider ("projects" or "sessions" below
// its home); nothing with the failure text. `HOME` comes from the daemon.
std::optional<std::string> default_history_root(const std::string& provider,
                                                const std::optional<std::string>& provider_home,
                                                std::string* error);

struct DiscoveryOutcome {
  std::string status;  // "bound", "pending" or "unsupported"
  std::optional<SessionBindingSnapshot> snapshot;
  std::optional<std::string> reason;
};
Json discovery_outcome_to_json(const DiscoveryOutcome& outcome);

using DiscoverProviderResult = std::variant<DiscoveryOutcome, std::string>;
DiscoverProviderResult discover_provider_session(AgentRegistry& registry, const std::string& client_id,
                                                 const terminal::VerifiedAgentTerminal& terminal,
                                                 const DiscoverAgentSessionRequest& request);

}  // namespace qm::agent_session
