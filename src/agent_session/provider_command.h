// Making a provider command concrete: "~" and variables expanded against the
// environment the provider gets, relative paths made absolute, bare names
// looked up on the request's, a login shell's or the fallback PATH.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qm::agent_session {

using EnvironmentMap = std::map<std::string, std::string>;

inline constexpr const char* kInvalidCommand = "structured provider command is invalid";

struct ResolvedProviderCommand {
  std::vector<std::string> command;  // the first element is an absolute executable path
  std::optional<std::string> path;   // the PATH under which a bare name was found
};

// A resolved command, or the failure text.
using ProviderCommandOutcome = std::variant<ResolvedProviderCommand, std::string>;

// `lookup_env` is the daemon's environment overlaid with the request's.
// The expanded word, or nothing with the failure text in `error`.
std::optional<std::string> expand_provider_path(const std::string& word, const EnvironmentMap& lookup_env,
                                                const std::string& working_dir, std::string* error);

ProviderCommandOutcome resolve_provider_command(const std::vector<std::string>& command,
                                                const EnvironmentMap& request_env, const std::string& working_dir,
                                                const std::optional<std::string>& shell);

}  // namespace qm::agent_session
