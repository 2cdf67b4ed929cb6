// The helper programs of a runtime installation: curl and unzip from the
// system folders, and the browser itself.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/process.h"

namespace qm::browser {

struct ToolOutcome {
  bool ok = false;
  std::string output;  // standard output when ok
  std::string error;   // the failure text otherwise
};

// Runs /usr/bin/<tool> or else /bin/<tool> (the first regular file, links
// followed); the daemon's PATH is never searched.
ToolOutcome run_install_tool(const std::string& tool, const std::vector<std::string>& args,
                             const std::string& working_dir, uint64_t timeout_seconds);
// Runs `program` with the daemon's environment in its own process group,
// killed at the time-out. A non-zero exit is a failure naming the program and
// its trimmed standard error.
ToolOutcome run_browser_tool(const std::string& program, const std::vector<std::string>& args,
                             const std::string& working_dir, uint64_t timeout_seconds);

// Closes a directory listing (for std::unique_ptr<DIR, CloseDir>).
struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// This process's environment.
EnvironmentMap own_environment();

}  // namespace qm::browser
