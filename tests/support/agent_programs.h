// Where the agent tests find their real peers and stand-ins.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace qm::test {

// The pinned npm install of the Codex agent program (scripts/install-deps).
inline const std::string kCodexInstall = "/opt/quillmoret-agent-programs/codex-0.177.3";
inline std::string codex_package_dir() {
  return kCodexInstall + "/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl";
}
inline std::string codex_npm_bin() { return kCodexInstall + "/node_modules/.bin/codex"; }

inline std::string agent_fixture(const std::string& relative) {
  return std::string(QM_SOURCE_DIR) + "/tests/fixtures/agents/" + relative;
}

// Places `program` as the managed agent program of `home` (a link to it).
inline std::string install_managed_program(const std::string& home, const std::string& program) {
  const std::string bin = home + "/.quillmoret/bin";
  std::filesystem::create_directories(bin);
  const std::string target = bin + "/quillmoret";
  std::filesystem::remove(target);
  std::filesystem::create_symlink(program, target);
  return target;
}

}  // namespace qm::test
