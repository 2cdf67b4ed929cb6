/*
 * Checks readiness requests and builds one JSON report for each distinct known agent. Validation
 * and the id check are separate from evaluation, so a caller runs them first and then passes a
 * context to readiness_reports. Each evaluation asks the context's resolver for the program,
 * resolves its links, and classifies the resulting path by a package manifest or its folder
 * layout. A program that is not found leaves the report in its initial "notInstalled" form.
 */
#include "agent_readiness/readiness.h"

#include <limits.h>
#include <stdlib.h>

#include <algorithm>
#include <set>

#include "agent_catalog/request_limits.h"
#include "base/atomic_file.h"
#include "base/login_shell.h"
#include "base/paths.h"
#include "base/text.h"

namespace qm::agent_readiness {

namespace {

constexpr size_t kMaxDefinitionIds = 16;
constexpr size_t kMaxManifestBytes = 65536;
constexpr const char* kManifestName = "codex-package.json";

// realpath needs the whole path to exist, so a missing file or a dangling link gives nullopt
// rather than a partly resolved path.
std::optional<std::string> canonical_path(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// The manifest's text when it is a regular file of at most 64 KiB.
std::optional<std::string> read_manifest_text(const std::string& path) {
  std::string text;
  // Reading one byte past the limit is what tells an oversized file from one of exactly 65536
  // bytes: the former yields 65537 bytes and is refused below.
  if (read_file_prefix(path, kMaxManifestBytes + 1, text, true) != 0) return std::nullopt;
  if (text.size() > kMaxManifestBytes || to_valid_utf8(text) != text) return std::nullopt;
  return text;
}

// The package root is taken as two levels above the program, so /opt/pkg/bin/codex looks for
// /opt/pkg/codex-package.json. Any missing or malformed required field gives nullopt, which lets
// detect_package try the next kind.
std::optional<PackageInfo> codex_package(const std::string& resolved_path) {
  const std::string root = parent_path(parent_path(resolved_path));
  auto text = read_manifest_text(join_path(root, kManifestName));
  if (!text) return std::nullopt;
  auto manifest = parse_json_strict(*text);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  const Json* layout = json_member(*manifest, "layoutVersion");
  const Json* entrypoint = json_member(*manifest, "entrypoint");
  const Json* version = json_member(*manifest, "version");
  // The unsigned check comes before get, so a layout written as 1.0, "1" or -1 is refused without
  // a conversion.
  if (!layout || !layout->is_number_unsigned() || layout->get<uint64_t>() != 1) return std::nullopt;
  if (!entrypoint || !entrypoint->is_string()) return std::nullopt;
  // The version is optional: absent or null is accepted and leaves it unset, but another non-text
  // type rejects the whole manifest.
  if (version && !version->is_null() && !version->is_string()) return std::nullopt;
  auto entry = canonical_path(join_path(root, entrypoint->get<std::string>()));
  // The manifest counts only if its entrypoint resolves to the very program found. Both sides have
  // their links resolved, so a plain text comparison is enough.
  if (!entry || *entry != resolved_path) return std::nullopt;
  PackageInfo info{root, "codexPackage", std::nullopt};
  if (version && version->is_string()) info.version = version->get<std::string>();
  return info;
}

// Walks up until the folder two levels higher is named Caskroom. For
// /opt/homebrew/Caskroom/codex/1.2.0/bin/codex, "bin" fails because its grandparent is "codex",
// then "1.2.0" matches and becomes both the root's last component and the version.
std::optional<PackageInfo> homebrew_cask(const std::string& resolved_path) {
  std::string ancestor = parent_path(resolved_path);
  // These three values are the points where going up makes no further progress, so the loop ends
  // for absolute and relative paths alike.
  while (ancestor != "/" && ancestor != "." && !ancestor.empty()) {
    const std::string grandparent = parent_path(parent_path(ancestor));
    if (file_name(grandparent) == "Caskroom") return PackageInfo{ancestor, "homebrewCask", file_name(ancestor)};
    ancestor = parent_path(ancestor);
  }
  return std::nullopt;
}

// Every field is present from the start, so a report has the same shape whether or not the program
// is found.
Json report_skeleton(std::string_view definition_id) {
  Json report = Json::object();
  report["definitionId"] = std::string(definition_id);
  report["state"] = "notInstalled";
  report["executable"] = nullptr;
  report["resolvedPath"] = nullptr;
  report["packageRoot"] = nullptr;
  report["packageKind"] = nullptr;
  report["version"] = nullptr;
  report["markedFiles"] = 0;
  report["screenSession"] = nullptr;
  report["probes"] = Json::array();
  report["canPrepare"] = false;
  report["prepareBlocker"] = nullptr;
  report["error"] = nullptr;
  return report;
}

}  // namespace

std::optional<std::string> validate_readiness_request(const std::string& cwd, const std::optional<std::string>& shell,
                                                      const EnvironmentMap& environment) {
  if (cwd.size() > agent_catalog::kMaxRequestPathBytes || contains_control_char(cwd) ||
      !agent_catalog::is_acceptable_shell(shell) || environment.size() > agent_catalog::kMaxRequestEntries) {
    return std::string(kReadinessLimitsMessage);
  }
  // An environment value containing NUL would be cut short once passed on as a C string, so it is
  // refused here.
  for (const auto& [name, value] : environment) {
    if (!is_valid_env_name(name) || value.find('\0') != std::string::npos) {
      return std::string(kReadinessEnvironmentMessage);
    }
  }
  return std::nullopt;
}

bool readiness_ids_acceptable(const std::vector<std::string>& definition_ids) {
  if (definition_ids.empty() || definition_ids.size() > kMaxDefinitionIds) return false;
  return std::all_of(definition_ids.begin(), definition_ids.end(),
                     [](const std::string& id) { return agent_catalog::is_valid_agent_id(id); });
}

ExecutableResolver login_shell_resolver(const std::string& working_dir, const std::optional<std::string>& shell,
                                        const std::optional<std::string>& request_path) {
  // The arguments are captured by copy because the returned resolver can outlive the references it
  // was built from.
  return [working_dir, shell, request_path](std::string_view name) {
    const std::optional<std::string> folder = working_dir.empty() ? std::nullopt : std::optional(working_dir);
    return resolve_login_shell_executable(name, folder, shell, request_path);
  };
}

PackageInfo detect_package(const std::string& resolved_path) {
  if (auto package = codex_package(resolved_path)) return *package;
  if (auto cask = homebrew_cask(resolved_path)) return *cask;
  return PackageInfo{resolved_path, "file", std::nullopt};
}

Json evaluate_agent_readiness(const ReadinessContext& context, const agent_catalog::AgentDefinition& definition) {
  Json report = report_skeleton(definition.id);
  std::optional<std::string> found = context.resolve ? context.resolve(definition.executable) : std::nullopt;
  if (!found) return report;
  // When the links cannot be resolved, the path as found is used, so the agent is still reported
  // as ready.
  const std::string resolved = canonical_path(*found).value_or(*found);
  PackageInfo package = detect_package(resolved);
  report["state"] = "ready";
  report["executable"] = *found;
  report["resolvedPath"] = resolved;
  report["packageRoot"] = package.root;
  report["packageKind"] = package.kind;
  report["version"] = package.version ? Json(*package.version) : Json(nullptr);
  return report;
}

std::vector<Json> readiness_reports(const ReadinessContext& context, const std::vector<std::string>& definition_ids) {
  std::vector<Json> reports;
  std::set<std::string> seen;
  for (const auto& id : definition_ids) {
    // insert reports false for an id already seen, so the ids a, b, a give reports for a and b
    // only.
    if (!seen.insert(id).second) continue;
    const auto* definition = agent_catalog::find_agent_definition(id);
    if (!definition) continue;
    reports.push_back(evaluate_agent_readiness(context, *definition));
  }
  return reports;
}

}  // namespace qm::agent_readiness
