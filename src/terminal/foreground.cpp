/*
 * Finds the process that runs in the foreground of a terminal and tells which coding agent it is,
 * if one. inspect_terminal_foreground checks ownership, asks the terminal for its foreground group
 * and matches that group against a process table snapshot. choose_foreground_candidate picks one
 * member, judging each by its name and command line through detect_agent_provider. The cwd and
 * environment of the pick come from /proc, and its identity is checked last, so that details of
 * another process under a reused pid are thrown away. verify_agent_terminal wraps the same
 * inspection but reports an exited terminal as an error.
 */
#include "terminal/foreground.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/atomic_file.h"
#include "base/text.h"

namespace qm::terminal {
namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast is needed because std::tolower is undefined for negative values other than EOF, which
  // bytes from 0x80 up become where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The name must equal a provider or continue with "-": "Codex-x64" gives "codex", while "codex.js"
// and "codexfoo" give nothing.
std::optional<std::string> provider_for_program(std::string_view token) {
  const std::string name = ascii_lower(command_basename(token));
  auto named = [&](std::string_view p) {
    return name == p || (name.size() > p.size() && name.compare(0, p.size(), p) == 0 && name[p.size()] == '-');
  };
  if (named("quillmoret")) return "quillmoret";
  if (named("claude")) return "claude";
  if (named("codex")) return "codex";
  return std::nullopt;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Arguments in cmdline end with NUL, so "node", NUL, "a.js", NUL is joined as "node a.js", and
// empty arguments add no space. When the file can't be read or holds no arguments, the result is
// the name from the process table.
std::string read_proc_command_line(const ProcessEntry& entry) {
  std::string raw;
  if (read_file("/proc/" + std::to_string(entry.pid) + "/cmdline", raw) != 0) return entry.name;
  std::string joined;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    if (end > start) {
      if (!joined.empty()) joined += ' ';
      joined += to_valid_utf8(std::string_view(raw).substr(start, end - start));
    }
    start = end + 1;
  }
  return joined.empty() ? entry.name : joined;
}

}  // namespace

// Matches exact lower-case names only, so callers strip the folder and lower the case first;
// "node18" does not match.
bool is_js_runtime_name(std::string_view program) {
  return program == "node" || program == "nodejs" || program == "bun" || program == "deno";
}

std::optional<std::string> detect_agent_provider(const std::string& process_name, const std::string& command_line) {
  const auto words = split_ascii_whitespace(command_line);
  if (auto p = provider_for_program(process_name)) return p;
  // Each word is tried, so a program behind a launcher, as in "env codex", is still found.
  for (const auto& w : words) {
    if (auto p = provider_for_program(w)) return p;
  }
  const bool js = is_js_runtime_name(ascii_lower(command_basename(process_name))) ||
                  (!words.empty() && is_js_runtime_name(ascii_lower(command_basename(words[0]))));
  if (!js) return std::nullopt;
  // Script paths need this second pass because a file name such as "codex.js" fails the "-" rule
  // of provider_for_program. The whole package path must match, so an unrelated cli.js is not
  // taken for an agent.
  for (const auto& w : words) {
    std::string_view t(w);
    while (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '"' || t.back() == '\'')) t.remove_suffix(1);
    const std::string lowered = ascii_lower(t);
    if (ends_with(lowered, "/@anthropic-ai/claude-code/cli.js")) return "claude";
    if (ends_with(lowered, "/@openai/codex/bin/codex.js")) return "codex";
  }
  return std::nullopt;
}

// The returned entry points into `table`, which must outlive the result.
std::optional<ForegroundCandidate> choose_foreground_candidate(
    const ProcessTable& table, int32_t group, std::string (*read_command_line)(const ProcessEntry&)) {
  std::vector<const ProcessEntry*> candidates;
  for (const auto& e : table) {
    if (e.pgid == group) candidates.push_back(&e);
  }
  // The group leader, whose pid equals the group id, is looked at first, and the stable partition
  // keeps the others in table order. An agent found in a later member still wins over a plain
  // leader.
  std::stable_partition(candidates.begin(), candidates.end(), [&](const ProcessEntry* e) { return e->pid == group; });
  std::optional<ForegroundCandidate> first_plain;
  for (const ProcessEntry* e : candidates) {
    std::string command = read_command_line(*e);
    auto provider = detect_agent_provider(e->name, command);
    if (provider) return ForegroundCandidate{e, std::move(command), std::move(provider)};
    if (!first_plain) first_plain = ForegroundCandidate{e, std::move(command), std::nullopt};
  }
  return first_plain;
}

Json foreground_process_to_json(const ForegroundProcess& p) {
  auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
  return Json{{"terminalId", p.terminal_id},       {"cwd", p.cwd},
              {"processId", p.process_id},         {"processGroupId", p.process_group_id},
              {"processName", p.process_name},     {"command", p.command},
              {"startMarker", p.start_marker},     {"detectedProvider", opt(p.detected_provider)},
              {"launchId", opt(p.launch_id)},      {"providerHome", opt(p.provider_home)}};
}

ForegroundResult inspect_terminal_foreground(const TerminalRegistryContent& content, const std::string& terminal_id,
                                             const std::string& caller_client_id) {
  auto found = find_terminal(content, terminal_id);
  if (!found.ok()) return found.error();
  const TerminalHandle& terminal = found.value();
  pid_t group = -1;
  std::string terminal_cwd;
  {
    // The needed fields are copied under the terminal's lock, which is released before the slower
    // process scan.
    std::lock_guard<std::mutex> guard(terminal->lock);
    if (terminal->exited) return std::monostate{};
    if (terminal->owner_client_id != caller_client_id) return std::string("Terminal belongs to another remote client");
    group = ::tcgetpgrp(terminal->writer_fd);
    terminal_cwd = terminal->cwd;
  }
  // tcgetpgrp gives -1 on failure, which is reported as no foreground process, not as an error.
  if (group <= 0) return std::monostate{};
  auto taken = take_process_table();
  if (auto* err = std::get_if<std::string>(&taken)) return *err;
  auto chosen = choose_foreground_candidate(std::get<ProcessTable>(taken), group, read_proc_command_line);
  if (!chosen) return std::monostate{};
  const ProcessEntry& entry = *chosen->entry;
  const std::string proc = "/proc/" + std::to_string(entry.pid);

  ForegroundProcess result;
  result.terminal_id = terminal_id;
  result.cwd = terminal_cwd;
  char resolved[PATH_MAX];
  // The process may have its own working folder, so that one is preferred. If the link can't be
  // resolved or does not lead to a directory, the terminal's cwd set above stays.
  if (::realpath((proc + "/cwd").c_str(), resolved)) {
    struct stat st;
    if (::stat(resolved, &st) == 0 && S_ISDIR(st.st_mode)) result.cwd = to_valid_utf8(resolved);
  }
  std::optional<std::string> launch_id, quillmoret_home, codex_home, claude_dir;
  std::string environ;
  // An unreadable environ leaves the optional fields empty. An entry that is not valid UTF-8 is
  // skipped whole, and the last of repeated names counts.
  if (read_file(proc + "/environ", environ) == 0) {
    size_t start = 0;
    while (start < environ.size()) {
      size_t end = environ.find('\0', start);
      if (end == std::string::npos) end = environ.size();
      std::string_view item(environ.data() + start, end - start);
      start = end + 1;
      if (to_valid_utf8(item) != item) continue;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = item.substr(0, eq);
      std::string value(item.substr(eq + 1));
      if (key == "QUILLMORET_AGENT_LAUNCH_ID") launch_id = value;
      else if (key == "QUILLMORET_HOME") quillmoret_home = value;
      else if (key == "CODEX_HOME") codex_home = value;
      else if (key == "CLAUDE_CONFIG_DIR") claude_dir = value;
    }
  }
  // The reads above went by pid alone. If the process has ended since the snapshot and its pid was
  // reused, they may describe a stranger, so the result is dropped unless the start marker still
  // matches.
  if (!process_identity_exists(entry.pid, entry.pgid, entry.start_marker)) return std::monostate{};
  result.process_id = entry.pid;
  result.process_group_id = group;
  result.process_name = entry.name;
  result.command = chosen->command;
  result.start_marker = entry.start_marker;
  result.detected_provider = chosen->provider;
  result.launch_id = launch_id;
  if (chosen->provider == "claude") result.provider_home = claude_dir;
  else if (chosen->provider == "quillmoret") result.provider_home = quillmoret_home;
  else result.provider_home = codex_home;
  return result;
}

std::variant<VerifiedAgentTerminal, std::string> verify_agent_terminal(const TerminalRegistryContent& content,
                                                                       const std::string& terminal_id,
                                                                       const std::string& caller_client_id) {
  auto found = find_terminal(content, terminal_id);
  if (!found.ok()) return found.error();
  std::string terminal_cwd;
  {
    const TerminalHandle& terminal = found.value();
    std::lock_guard<std::mutex> guard(terminal->lock);
    if (terminal->exited) return std::string("Terminal has exited");
    if (terminal->owner_client_id != caller_client_id) return std::string("Terminal belongs to another remote client");
    terminal_cwd = terminal->cwd;
  }
  // The terminal's lock must be free here, because the inspection takes the same non-recursive
  // mutex again.
  auto inspected = inspect_terminal_foreground(content, terminal_id, caller_client_id);
  if (auto* err = std::get_if<std::string>(&inspected)) return *err;
  // The terminal's own cwd is the answer when no foreground process is reported.
  VerifiedAgentTerminal v{terminal_id, terminal_cwd, std::nullopt};
  if (auto* fg = std::get_if<ForegroundProcess>(&inspected)) {
    v.cwd = fg->cwd;
    v.foreground = *fg;
  }
  return v;
}

}  // namespace qm::terminal
