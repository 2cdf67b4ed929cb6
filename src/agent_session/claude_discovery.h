// The session of a Claude Code agent: from its live-session file, else the
// SessionStart records of its hook log, else the transcripts it holds open.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "agent_session/session_registration.h"
#include "base/json.h"
#include "terminal/foreground.h"

namespace qm::agent_session {

struct ClaudeTranscriptIdentity {
  std::string session_id;  // lower-cased
  std::string cwd;         // canonical
};
using ClaudeIdentityResult = std::variant<std::monostate, ClaudeTranscriptIdentity, std::string>;
ClaudeIdentityResult read_claude_transcript_identity(const std::string& path);

// A transcript that does not exist yet passes.
bool verify_claude_transcript(const std::string& path, const std::string& session_id, const std::string& cwd,
                              std::string* error);

// The live-session object of the foreground process when every check holds;
// nothing on any doubt.
std::optional<Json> read_claude_live_session(const terminal::ForegroundProcess& foreground, const std::string& cwd,
                                             const std::string& history_root);

DiscoveryResult discover_claude_session(const DiscoverAgentSessionRequest& request,
                                        const terminal::ForegroundProcess& foreground,
                                        const std::string& terminal_cwd, const std::string& history_root,
                                        const std::optional<std::string>& session_log);

}  // namespace qm::agent_session
