// `agent/readiness`: whether each built-in agent's program is installed on
// this host, where it lives and how it was installed. Problems met while
// looking change the report, never fail the request.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_catalog/definitions.h"
#include "base/json.h"
#include "base/process.h"

namespace qm::agent_readiness {

inline constexpr const char* kReadinessLimitsMessage = "Agent readiness request exceeds safe limits";
inline constexpr const char* kReadinessEnvironmentMessage = "Agent readiness environment is invalid";
inline constexpr const char* kReadinessInvalidAgentsMessage = "Agent readiness request names invalid agents";

// Shared by `agent/readiness` and `agent/prepare`: nullopt or the refusal.
std::optional<std::string> validate_readiness_request(const std::string& cwd, const std::optional<std::string>& shell,
                                                      const EnvironmentMap& environment);

// 1 to 16 ids, each a valid agent id.
bool readiness_ids_acceptable(const std::vector<std::string>& definition_ids);

// Finds a program by name for the evaluation; nullopt when it is nowhere.
using ExecutableResolver = std::function<std::optional<std::string>(std::string_view name)>;

struct ReadinessContext {
  std::string working_dir;
  std::optional<std::string> shell;
  std::optional<std::string> request_path;
  ExecutableResolver resolve;
};

// The resolver of a request: the request PATH, the login shells' PATHs,
// then the daemon's fallback PATH.
ExecutableResolver login_shell_resolver(const std::string& working_dir, const std::optional<std::string>& shell,
                                        const std::optional<std::string>& request_path);

// How a found program is installed.
struct PackageInfo {
  std::string root;
  std::string kind;  // "codexPackage", "homebrewCask" or "file"
  std::optional<std::string> version;
};
// Package detection on a program path whose links are all resolved.
PackageInfo detect_package(const std::string& resolved_path);

// One report (an object of the fixed report fields).
Json evaluate_agent_readiness(const ReadinessContext& context, const agent_catalog::AgentDefinition& definition);

// The reports of the distinct known ids in request order; repeated and
// unknown ids are skipped.
std::vector<Json> readiness_reports(const ReadinessContext& context, const std::vector<std::string>& definition_ids);

}  // namespace qm::agent_readiness
