/*
 * Turns the words of a provider command into something that can be executed directly. The
 * request's environment is laid over the daemon's, the program word and an interpreter's script
 * word are expanded against the result, and the program is then either checked as a path or
 * searched for by name. The remaining arguments pass through untouched. The first failure ends the
 * work and its text becomes the outcome.
 */
#include "agent_session/provider_command.h"

#include <cstdlib>

#include "base/login_shell.h"
#include "base/paths.h"
#include "terminal/terminal_create.h"

namespace qm::agent_session {

namespace {

constexpr const char* kInterpreters[] = {"bun", "deno", "node", "nodejs", "perl", "python", "python3", "ruby"};

bool is_interpreter(const std::string& program) {
  const std::string name = file_name(program);
  for (const char* i : kInterpreters) {
    if (name == i) return true;
  }
  return false;
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// The index, in characters rather than bytes, of byte `offset` of `text`.
size_t character_index(const std::string& text, size_t offset) {
  size_t count = 0;
  for (size_t i = 0; i < offset && i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. In "é$1" the
    // dollar is byte 2 but character 1.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::optional<std::string> fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return std::nullopt;
}

std::string not_executable(const std::string& path) { return path + " is not an executable file on this host"; }

}  // namespace

std::optional<std::string> expand_provider_path(const std::string& word, const EnvironmentMap& lookup_env,
                                                const std::string& working_dir, std::string* error) {
  std::string text = word;
  // Only "~" itself or a leading "~/" means HOME. A form such as "~name" passes through and is
  // refused by the last check.
  if (text == "~" || text.rfind("~/", 0) == 0) {
    auto home = lookup_env.find("HOME");
    if (home == lookup_env.end() || home->second.empty()) return fail(error, "structured provider HOME is unavailable");
    text = home->second + text.substr(1);
  }

  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      out += text[i++];
      continue;
    }
    const size_t dollar = i;
    const bool braced = i + 1 < text.size() && text[i + 1] == '{';
    size_t start = dollar + (braced ? 2 : 1);
    size_t end = start;
    while (end < text.size() && is_name_char(text[end])) ++end;
    // A name must be non-empty and must not start with a digit, and an opening brace needs its
    // closing one. "$", "$1" and "${A" all fail, while "$A-b" reads the variable A.
    const bool valid = end > start && is_name_start(text[start]) && (!braced || (end < text.size() && text[end] == '}'));
    if (!valid) {
      return fail(error, "structured provider path has an invalid variable at character " +
                             std::to_string(character_index(text, dollar)));
    }
    const std::string name = text.substr(start, end - start);
    auto value = lookup_env.find(name);
    if (value == lookup_env.end()) return fail(error, "structured provider path references unavailable $" + name);
    out += value->second;
    i = braced ? end + 1 : end;
  }

  // Variable values are inserted without being scanned again, so a "$" or a leading "~" that came
  // from a value is caught here instead of being expanded a second time.
  if ((!out.empty() && out[0] == '~') || out.find('$') != std::string::npos || out.find('\0') != std::string::npos) {
    return fail(error, "structured provider path contains an unresolved expansion");
  }
  // A word without a slash stays bare for the PATH search. An empty result also leaves here and is
  // refused by resolve_provider_command.
  if (out.find('/') == std::string::npos || out[0] == '/') return out;
  return join_path(working_dir, out);
}

ProviderCommandOutcome resolve_provider_command(const std::vector<std::string>& command,
                                                const EnvironmentMap& request_env, const std::string& working_dir,
                                                const std::optional<std::string>& shell) {
  if (command.empty()) return std::string(kInvalidCommand);
  EnvironmentMap lookup = terminal::daemon_environment();
  for (const auto& [name, value] : request_env) lookup[name] = value;

  ResolvedProviderCommand resolved;
  resolved.command = command;
  std::string error;
  auto first = expand_provider_path(command[0], lookup, working_dir, &error);
  if (!first) return error;
  resolved.command[0] = *first;
  // If the second word is an option such as "-u", it has no slash or variable and comes back
  // unchanged.
  if (is_interpreter(*first) && command.size() >= 2) {
    auto script = expand_provider_path(command[1], lookup, working_dir, &error);
    if (!script) return error;
    resolved.command[1] = *script;
  }

  // A reference into the result, so the assignment after the search replaces the command's first
  // word.
  std::string& program = resolved.command[0];
  if (program.empty()) return std::string(kInvalidCommand);
  if (program.find('/') != std::string::npos) {
    // The first character is tested as well because joining to a relative working directory could
    // still leave a relative path.
    if (program[0] != '/' || !is_executable_file(program)) return not_executable(program);
    return resolved;
  }

  // Taken from the request alone and not from the merged map, so the daemon's own PATH is not
  // passed on as if the request had set it.
  std::optional<std::string> request_path;
  if (auto it = request_env.find("PATH"); it != request_env.end()) request_path = it->second;
  const std::optional<std::string> cwd = working_dir;
  std::optional<ResolvedExecutable> found;
  if (program == "quillmoret") {
    found = prepend_managed_bin_to_path(cwd, shell, request_path, home_dir());
  } else {
    found = resolve_login_shell_path(program, cwd, shell, request_path);
  }
  if (!found) return program + " was not found in the request, login-shell, or fallback PATH on this host";
  if (found->path.empty() || found->path[0] != '/' || !is_executable_file(found->path)) {
    return not_executable(found->path);
  }
  program = found->path;
  resolved.path = found->path_env;
  return resolved;
}

}  // namespace qm::agent_session
