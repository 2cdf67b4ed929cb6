// `agent/catalog`: the host's platform, the product's agent program with its
// version and model catalog, and which credentials and agent homes are set.
// Whatever goes wrong while finding or running the program is reported in
// the answer, never as a failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"

namespace qm::agent_catalog {

struct AgentCatalogRequest {
  std::string cwd;
  std::optional<std::string> shell;
  EnvironmentMap environment;
  std::vector<std::string> credential_keys;
  bool offline = false;
};

inline constexpr const char* kCatalogLimitsMessage = "Remote agent catalog request exceeds safe limits";
inline constexpr const char* kCatalogEnvironmentMessage = "Remote agent catalog environment is invalid";

// nullopt, or the refusal: the limits first, then the names and values.
std::optional<std::string> check_catalog_request(const AgentCatalogRequest& request);

// What the catalog needs of the daemon itself.
struct CatalogHost {
  EnvironmentMap environment;       // the daemon's own
  std::optional<std::string> home;  // the daemon's HOME, when known
  std::string lib_dir = "/lib";     // where the C library's loader is looked for
};

// The answer of a checked request.
Json describe_agent_catalog(const AgentCatalogRequest& request, const CatalogHost& host);

// "musl" when `lib_dir` holds an "ld-musl-*" entry, else "gnu".
std::string detect_libc(const std::string& lib_dir);

// How an exit status is written: "exit status: 3", "signal: 9 (SIGKILL)".
std::string exit_status_text(const ProgramOutput& output);

// The daemon's environment as a map.
EnvironmentMap own_environment();

}  // namespace qm::agent_catalog
