/*
 * Runs helper programs with this process's environment and turns a failed run, a non-zero exit or
 * a success into one ToolOutcome. run_install_tool only locates the program in fixed folders and
 * leaves the running to run_browser_tool.
 */
#include "browser_runtime/tools.h"

#include <sys/stat.h>

#include <string_view>

#include "base/json.h"
#include "base/text.h"

extern char** environ;

namespace qm::browser {

EnvironmentMap own_environment() {
  EnvironmentMap env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    const size_t eq = item.find('=');
    // Splits at the first "=", so "A=b=c" gives A the value "b=c". Entries without a name or
    // without "=" are dropped.
    if (eq == std::string_view::npos || eq == 0) continue;
    env.emplace(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
  }
  return env;
}

ToolOutcome run_install_tool(const std::string& tool, const std::vector<std::string>& args,
                             const std::string& working_dir, uint64_t timeout_seconds) {
  for (const char* folder : {"/usr/bin/", "/bin/"}) {
    const std::string path = folder + tool;
    struct stat st {};
    // Only existence and type are tested. If the first match cannot be executed, that failure is
    // returned and the second folder is not tried.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      return run_browser_tool(path, args, working_dir, timeout_seconds);
    }
  }
  return {false, {}, "Browser installation requires " + tool + " on this host"};
}

ToolOutcome run_browser_tool(const std::string& program, const std::vector<std::string>& args,
                             const std::string& working_dir, uint64_t timeout_seconds) {
  ProgramResult run = run_program_with_timeout(program, args, working_dir, own_environment(), timeout_seconds);
  if (auto* failure = std::get_if<std::string>(&run)) return {false, {}, std::move(*failure)};
  auto& output = std::get<ProgramOutput>(run);
  if (!output.success()) {
    // A tool may write arbitrary bytes, so they are made valid UTF-8 before they enter a message.
    // Standard output is passed on as raw bytes.
    const std::string err = to_valid_utf8(output.stderr_bytes);
    return {false, {}, "Browser runtime tool " + program + " failed: " + std::string(trim_unicode_white_space(err))};
  }
  return {true, std::move(output.stdout_bytes), {}};
}

}  // namespace qm::browser
