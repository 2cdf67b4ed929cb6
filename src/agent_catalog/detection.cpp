/*
 * Decides which of the app's candidate agents have a program on this host. detect_available_agents
 * gathers the PATH sources once and tests each candidate against them; the first executable that
 * is found settles a candidate. check_detection_request covers the limits of the request as a
 * whole, while limits on a single candidate are applied during detection and only make that
 * candidate unavailable.
 */
#include "agent_catalog/detection.h"

#include "agent_catalog/request_limits.h"
#include "base/paths.h"
#include "base/text.h"

namespace qm::agent_catalog {

namespace {

constexpr size_t kMaxDefinitionIdBytes = 1024;
constexpr size_t kMaxExecutables = 32;

// Rejecting empty executable names here is what allows executable_path to call front() on the
// path.
bool within_candidate_limits(const AgentDetectionCandidate& candidate) {
  if (candidate.definition_id.empty() || candidate.definition_id.size() > kMaxDefinitionIdBytes) return false;
  if (candidate.executables.empty() || candidate.executables.size() > kMaxExecutables) return false;
  for (const auto& executable : candidate.executables) {
    if (executable.empty() || executable.size() > kMaxRequestPathBytes) return false;
  }
  return true;
}

// The path an executable of path form names, or nullopt when it needs a
// HOME that is unknown.
std::optional<std::string> executable_path(const std::string& executable, const std::string& cwd,
                                           const std::optional<std::string>& home) {
  std::string path = executable;
  for (std::string_view prefix : {"~/", "$HOME/", "${HOME}/"}) {
    if (path.rfind(prefix, 0) == 0) {
      if (!home) return std::nullopt;
      path = *home + "/" + path.substr(prefix.size());
      // Stops after one prefix, so text that came from `home` is not expanded again. With home
      // "/home/u", "~/bin/x" becomes "/home/u/bin/x".
      break;
    }
  }
  // Without a `cwd` a relative path is passed on as it stands.
  if (path.front() != '/' && !cwd.empty()) path = resolve_relative_path(cwd, path);
  return path;
}

bool executable_found(const std::string& executable, const std::string& cwd,
                      const std::vector<PathCandidate>& path_sources, const std::optional<std::string>& home) {
  // A missing managed program is not final: the name "quillmoret" is then looked up on the PATH
  // sources like other plain names.
  if (executable == "quillmoret" && home && locate_managed_agent_program(*home)) return true;
  // A name with a slash is settled here as a path and never searched on PATH, as in a shell.
  if (executable.find('/') != std::string::npos) {
    auto path = executable_path(executable, cwd, home);
    return path && is_executable_file(*path);
  }
  for (const auto& source : path_sources) {
    if (find_in_path(executable, source.path)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> check_detection_request(const AgentDetectionRequest& request) {
  if (request.candidates.size() > kMaxRequestEntries || request.cwd.size() > kMaxRequestPathBytes ||
      !is_acceptable_shell(request.shell)) {
    return std::string(kDetectionLimitsMessage);
  }
  return std::nullopt;
}

bool is_candidate_available(const AgentDetectionCandidate& candidate, const std::string& cwd,
                            const std::vector<PathCandidate>& path_sources, const std::optional<std::string>& home) {
  if (!within_candidate_limits(candidate)) return false;
  for (const auto& executable : candidate.executables) {
    if (executable_found(executable, cwd, path_sources, home)) return true;
  }
  return false;
}

std::vector<std::string> detect_available_agents(const AgentDetectionRequest& request,
                                                 const std::optional<std::string>& home) {
  std::vector<std::string> available;
  // Returns before collect_path_candidates, so a request without candidates does not pay for
  // reading the shells' PATHs.
  if (request.candidates.empty()) return available;
  const std::optional<std::string> cwd_for_shells =
      request.cwd.empty() ? std::nullopt : std::optional<std::string>(request.cwd);
  const std::vector<PathCandidate> sources = collect_path_candidates(request.shell, cwd_for_shells);
  for (const auto& candidate : request.candidates) {
    if (is_candidate_available(candidate, request.cwd, sources, home)) available.push_back(candidate.definition_id);
  }
  return available;
}

}  // namespace qm::agent_catalog
