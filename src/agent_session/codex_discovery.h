// The session of a Codex (or quillmoret) agent: from the rollouts its
// process group holds open, else from the session start of its session log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "agent_session/session_registration.h"

namespace qm::agent_session {

// The root identity of a rollout: lower-cased id and canonical cwd.
struct CodexSessionMeta {
  std::string session_id;
  std::string cwd;
};
// Nothing (no root session: none found, or a sub-agent's), the identity, or
// the failure text.
using CodexMetaResult = std::variant<std::monostate, CodexSessionMeta, std::string>;
CodexMetaResult parse_codex_session_meta(const std::string& path);

DiscoveryResult discover_codex_session(const DiscoverAgentSessionRequest& request, int32_t process_group_id,
                                       const std::string& terminal_cwd, const std::string& history_root,
                                       const std::optional<std::string>& session_log);

}  // namespace qm::agent_session
