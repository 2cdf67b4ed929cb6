#include "terminal/process_table.h"

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <ctime>
#include <mutex>

#include "base/atomic_file.h"
#include "base/json.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"

namespace qm::terminal {
namespace {

std::optional<int32_t> parse_i32(std::string_view s) {
  int32_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string join(const std::vector<std::string_view>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to && i < words.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += words[i];
  }
  return out;
}

// The last path component when there is one (and it is valid text).
std::string last_component(std::string_view s) {
  auto pos = s.rfind('/');
  if (pos == std::string_view::npos) return std::string(s);
  std::string_view tail = s.substr(pos + 1);
  if (tail.empty() || to_valid_utf8(tail) != tail) return std::string(s);
  return std::string(tail);
}

}  // namespace

std::optional<ProcessEntry> parse_proc_stat(int32_t dir_pid, std::string_view stat) {
  auto open = stat.find('(');
  auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  auto pid = parse_i32(trim_ascii(stat.substr(0, open)));
  if (!pid || *pid != dir_pid) return std::nullopt;
  ProcessEntry e;
  e.pid = *pid;
  e.name = to_valid_utf8(stat.substr(open + 1, close - open - 1));
  auto words = split_ascii_whitespace(stat.substr(close + 1));
  if (words.size() < 20) return std::nullopt;
  auto ppid = parse_i32(words[1]), pgid = parse_i32(words[2]), sid = parse_i32(words[3]);
  if (!ppid || !pgid || !sid) return std::nullopt;
  e.ppid = *ppid;
  e.pgid = *pgid;
  e.sid = *sid;
  e.start_marker = std::string(words[19]);
  return e;
}

std::variant<ProcessTable, std::string> scan_proc_processes(const std::string& proc_root) {
  DIR* dir = ::opendir(proc_root.c_str());
  if (!dir) return "failed to read /proc: " + os_error_text(errno);
  ProcessTable table;
  std::string text;
  while (dirent* ent = ::readdir(dir)) {
    auto pid = parse_i32(ent->d_name);
    if (!pid) continue;
    const std::string base = proc_root + "/" + ent->d_name;
    if (read_file(base + "/stat", text) != 0) continue;
    auto entry = parse_proc_stat(*pid, text);
    if (!entry) continue;
    if (read_file(base + "/comm", text) == 0) {
      auto comm = trim_ascii(text);
      if (!comm.empty()) entry->name = to_valid_utf8(comm);
    }
    table.push_back(std::move(*entry));
  }
  ::closedir(dir);
  return table;
}

std::optional<ProcessEntry> parse_ps_line(std::string_view line) {
  auto words = split_ascii_whitespace(line);
  if (words.size() < 8) return std::nullopt;
  auto pid = parse_i32(words[0]), ppid = parse_i32(words[1]), pgid = parse_i32(words[2]);
  if (!pid || !ppid || !pgid) return std::nullopt;
  ProcessEntry e;
  e.pid = *pid;
  e.ppid = *ppid;
  e.pgid = *pgid;
  e.start_marker = join(words, 3, 8);
  std::string command = join(words, 8, words.size());
  if (command.empty()) return std::nullopt;
  pid_t sid = ::getsid(e.pid);
  if (sid < 0) return std::nullopt;
  e.sid = sid;
  e.name = last_component(command);
  return e;
}

std::variant<ProcessTable, std::string> list_processes_with_ps() {
  auto run = run_command_capture({"/bin/ps", {"-axo", "pid=,ppid=,pgid=,lstart=,comm="}, {{"LC_ALL", "C"}}});
  if (!run) return "failed to run ps: " + run.error().message;
  const CapturedCommand& out = *run;
  if (!WIFEXITED(out.wait_status) || WEXITSTATUS(out.wait_status) != 0) {
    return "ps failed: " + std::string(trim_ascii(to_valid_utf8(out.stderr_bytes)));
  }
  ProcessTable table;
  const std::string text = to_valid_utf8(out.stdout_bytes);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (auto e = parse_ps_line(std::string_view(text).substr(start, end - start))) table.push_back(std::move(*e));
    start = end + 1;
  }
  return table;
}

std::variant<ProcessTable, std::string> take_process_table() {
  auto proc = scan_proc_processes();
  if (std::holds_alternative<ProcessTable>(proc)) return proc;
  return list_processes_with_ps();
}

bool process_identity_exists(int32_t pid, int32_t pgid, const std::string& start_marker) {
  // Only this one process matters: read its own entry rather than the whole table.
  std::string text;
  const std::string base = "/proc/" + std::to_string(pid);
  if (read_file(base + "/stat", text) != 0) return false;
  auto e = parse_proc_stat(pid, text);
  return e && e->pgid == pgid && e->start_marker == start_marker;
}

std::optional<int64_t> read_process_start_time(int32_t pid, int32_t pgid, const std::string& start_marker) {
  if (!process_identity_exists(pid, pgid, start_marker)) return std::nullopt;
  auto ps = list_processes_with_ps();
  auto* table = std::get_if<ProcessTable>(&ps);
  if (!table) return std::nullopt;
  for (const auto& e : *table) {
    if (e.pid != pid) continue;
    if (e.pgid != pgid) return std::nullopt;
    struct tm tm {};
    const char* end = ::strptime(e.start_marker.c_str(), "%a %b %e %H:%M:%S %Y", &tm);
    if (!end || *end != '\0') return std::nullopt;
    tm.tm_isdst = -1;
    time_t t = ::mktime(&tm);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(t) * 1000;
  }
  return std::nullopt;
}

std::string command_basename(std::string_view word) {
  while (!word.empty() && (word.front() == '"' || word.front() == '\'')) word.remove_prefix(1);
  while (!word.empty() && (word.back() == '"' || word.back() == '\'')) word.remove_suffix(1);
  return last_component(word);
}

Result<CapturedCommand> run_command_capture(const CommandSpec& command, int limit_ms) {
  CaptureSpec capture;
  capture.spawn.program = command.program;
  capture.spawn.argv.push_back(command.program);
  capture.spawn.argv.insert(capture.spawn.argv.end(), command.args.begin(), command.args.end());
  capture.spawn.env = environment_with(command.env);
  capture.out.keep = SIZE_MAX;
  capture.err.keep = SIZE_MAX;
  capture.timeout = std::chrono::milliseconds(limit_ms);
  capture.exit_grace = std::chrono::milliseconds(limit_ms);

  CaptureResult run = run_captured(capture);
  const char* stream = run.failed_stream == 2 ? "stderr" : "stdout";
  switch (run.failure) {
    case CaptureResult::Failure::kNone:
      return CapturedCommand{std::move(run.stdout_bytes), std::move(run.stderr_bytes), run.wait_status};
    case CaptureResult::Failure::kPipe:
      return Error{std::string("failed to capture command ") + stream, run.error};
    case CaptureResult::Failure::kStart:
      return Error{os_error_text(run.error), run.error};
    case CaptureResult::Failure::kRead:
      return Error{std::string("failed to read command ") + stream + ": " + os_error_text(run.error), run.error};
    case CaptureResult::Failure::kWait:
      return Error{"failed while waiting for command: " + os_error_text(run.error), run.error};
    case CaptureResult::Failure::kTimeout:
      break;
  }
  return Error{"command timed out after " + std::to_string(limit_ms) + " ms", ETIMEDOUT};
}

}  // namespace qm::terminal
