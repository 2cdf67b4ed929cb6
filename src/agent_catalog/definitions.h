// The built-in table of agents the host app can offer, and the checks of the
// identifiers and provider names that requests carry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::agent_catalog {

// One file of an agent's package: its path below the package root and the
// arguments a probe would run it with.
struct PackageFile {
  std::string_view path;
  std::vector<std::string_view> probe_arguments;
};

// A read-only record of the table. On Linux only `id` and `executable` are
// read; the rest belongs to checks this platform does not make.
struct AgentDefinition {
  std::string_view id;
  std::string_view label;
  std::string_view executable;
  std::string_view vendor;
  std::vector<std::string_view> signing_teams;
  std::vector<PackageFile> package_files;
};

// The record whose id equals `id` exactly, or nullptr.
const AgentDefinition* find_agent_definition(std::string_view id);

// 1 to 128 bytes without a control character.
bool is_valid_agent_id(std::string_view text);

// "claude", "codex" or "quillmoret", case included; otherwise the error text
// kProviderNameError, which the calling method answers with.
std::optional<std::string> parse_provider_name(std::string_view text);
inline constexpr const char* kProviderNameError = "provider must be claude, codex or quillmoret";

}  // namespace qm::agent_catalog
