// Installs a published release of the agent runtime into ~/.quillmoret/bin:
// download over HTTPS, checksum before anything from the archive runs, only
// the two programs extracted, the new agent program run for its version,
// then each program swapped in by a rename over the old one (whose hard link
// in the staging folder is the rollback copy), so there is never a moment
// without a program.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent_install/release.h"
#include "base/json.h"
#include "base/process.h"

namespace qm::agent_install {

// The host tools' folders, in the order they are tried.
inline const std::vector<std::string> kSystemProgramFolders = {"/usr/bin", "/bin"};

// <folder>/<name> of the first folder where it is a regular file (links
// followed), else the failure "This host has no {name}".
std::variant<std::string, std::string> find_system_program(const std::string& name,
                                                           const std::vector<std::string>& folders = kSystemProgramFolders);

// PATH=/usr/bin:/bin plus HOME, the proxy variables and SSL_CERT_FILE/DIR
// of `daemon_env` when it has them.
EnvironmentMap installer_environment(const EnvironmentMap& daemon_env);

// Standard output of a successful run, else the failure text: the runner's
// own, or "{program} failed ({status}): {stderr, trimmed}".
struct StepOutcome {
  std::optional<std::string> output;
  std::string failure;
  bool ok() const { return output.has_value(); }
};
StepOutcome run_installer_step(const std::string& program, const std::vector<std::string>& args,
                               const std::string& folder, const EnvironmentMap& env, uint64_t timeout_seconds);

// Puts back what an install replaced: each program moved in (last first) is
// renamed back from its copy in `previous`, or removed when it had none.
// nullopt, or the failures joined with "; ".
std::optional<std::string> roll_back_install(const std::string& bin, const std::string& previous,
                                             const std::vector<std::string>& moved_in,
                                             const std::vector<std::string>& set_aside);

struct InstallSettings {
  std::string home;
  ReleaseOrigin origin;
  EnvironmentMap daemon_env;
  std::vector<std::string> program_folders = kSystemProgramFolders;
};

// {"executable", "version"} of the installed agent program, or the failure.
std::variant<Json, std::string> install_agent_runtime(const AgentInstallRequest& request,
                                                      const InstallSettings& settings);

}  // namespace qm::agent_install
