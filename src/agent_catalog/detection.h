// `agent/detect`: which of the app's candidate agents have a program here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/login_shell.h"

namespace qm::agent_catalog {

struct AgentDetectionCandidate {
  std::string definition_id;
  std::vector<std::string> executables;  // names or paths, tried in order
};

struct AgentDetectionRequest {
  std::string cwd;
  std::vector<AgentDetectionCandidate> candidates;
  std::optional<std::string> shell;
};

inline constexpr const char* kDetectionLimitsMessage = "Remote agent detection request exceeds safe limits";

// nullopt, or kDetectionLimitsMessage.
std::optional<std::string> check_detection_request(const AgentDetectionRequest& request);

// A candidate outside the per-candidate limits is never available. The
// exact name "quillmoret" is found as the managed program under `home`; a
// name holding "/" is a path ("~/", "$HOME/" and "${HOME}/" stand for `home`,
// relative paths are taken from `cwd`); other names are searched on each
// PATH source in turn.
bool is_candidate_available(const AgentDetectionCandidate& candidate, const std::string& cwd,
                            const std::vector<PathCandidate>& path_sources, const std::optional<std::string>& home);

// The ids of the available candidates in request order (repeats repeated).
// The login shells' PATHs are read once for the whole request.
std::vector<std::string> detect_available_agents(const AgentDetectionRequest& request,
                                                 const std::optional<std::string>& home);

}  // namespace qm::agent_catalog
