// The pinned agent programs on PATH, and the private network namespace that
// tests running them use.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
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

struct ProcessStat {
  char state = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
};
inline std::optional<ProcessStat> read_process_stat(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  ProcessStat out;
  rest >> out.state >> out.ppid >> out.pgid;
  return out;
}

// The direct provider of a run: its process started by the daemon.
inline pid_t provider_of_run(const std::vector<pid_t>& run_processes, pid_t daemon_pid);

// Live members (not zombies) of a process group.
inline std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    auto stat = read_process_stat(std::atoi(e->d_name));
    if (stat && stat->pgid == pgid && stat->state != 'Z') found.push_back(std::atoi(e->d_name));
  }
  ::closedir(proc);
  return found;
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

inline pid_t provider_of_run(const std::vector<pid_t>& run_processes, pid_t daemon_pid) {
  for (pid_t pid : run_processes) {
    auto stat = read_process_stat(pid);
    if (stat && stat->ppid == daemon_pid) return pid;
  }
  return 0;
}

}  // namespace qm::test
