// The pinned agent programs on PATH, and the private network namespace that
// tests running them use.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "support/agent_programs.h"

namespace qm::test {

inline std::string claude_install() { return "/opt/quillmoret-agent-programs/claude-code-2.1.349"; }

// The folders holding the `claude` and `codex` links of the pinned installs.
inline std::string agent_programs_path() {
  return claude_install() + "/node_modules/.bin:" + kCodexInstall + "/node_modules/.bin";
}
inline std::string claude_npm_bin() { return claude_install() + "/node_modules/.bin/claude"; }

inline bool agent_programs_installed() {
  return ::access(claude_npm_bin().c_str(), X_OK) == 0 && ::access(codex_npm_bin().c_str(), X_OK) == 0;
}

// Runs the rest of the arguments with only a loopback interface: no test
// ever reaches the network.
inline std::vector<std::string> private_network_prefix() {
  return {"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", "ip link set lo up && exec \"$@\"", "sh"};
}

// Processes (not zombies) whose environment names the chat run.
inline std::vector<pid_t> processes_of_run(const std::string& run_id) {
  std::vector<pid_t> found;
  const std::string marker = "QUILLMORET_CHAT_RUN_ID=" + run_id;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + e->d_name;
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z') continue;
    std::ifstream env(base + "/environ", std::ios::binary);
    std::stringstream all;
    all << env.rdbuf();
    const std::string text = all.str();
    size_t at = 0;
    for (size_t nul = text.find('\0'); at < text.size(); nul = text.find('\0', at)) {
      if (text.compare(at, (nul == std::string::npos ? text.size() : nul) - at, marker) == 0) {
        found.push_back(std::atoi(e->d_name));
        break;
      }
      if (nul == std::string::npos) break;
      at = nul + 1;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace qm::test
