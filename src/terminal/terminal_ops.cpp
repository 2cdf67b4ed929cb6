#include "terminal/terminal_ops.h"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "base/deadline_write.h"
#include "base/log.h"
#include "base/paths.h"
#include "terminal/terminal_output.h"

namespace qm::terminal {

namespace {

constexpr auto kCloseGrace = std::chrono::seconds(3);
constexpr std::string_view kTerminalWriteTimedOut = "Timed out writing to the terminal";

// SIGHUP or SIGKILL to the shell, only while it is still ours.
void signal_unreaped_child(Terminal& terminal, int sig) {
  if (!terminal.child_reaped && terminal.child_pid > 0) ::kill(terminal.child_pid, sig);
}

// At most this many bytes are taken for typed keys whose echo is worth waiting
// for; larger writes are pastes and programs' answers.
constexpr size_t kKeystrokeBytes = 32;

// write_to_terminal without the echo; `wrote` tells whether the bytes went in.
Result<std::optional<uint64_t>> write_input(Terminal& terminal, std::string_view bytes,
                                            std::optional<uint64_t> input_seq,
                                            const std::optional<std::string>& caller_client_id, bool* wrote) {
  using Written = Result<std::optional<uint64_t>>;
  std::lock_guard<std::mutex> write_guard(terminal.write_lock);
  uint64_t generation;
  {
    std::lock_guard<std::mutex> guard(terminal.lock);
    if (caller_client_id && terminal.shared && *caller_client_id != terminal.owner_client_id) {
      return Written::failure(kSharedTerminalElsewhere);
    }
    if (input_seq && *input_seq <= terminal.last_input_seq.value_or(0)) {
      return Written(terminal.last_input_seq);
    }
    generation = terminal.owner_generation;
  }
  if (auto error = write_all_with_deadline(terminal.writer_fd, bytes, kTerminalWriteDeadline, kTerminalWriteTimedOut)) return Written::failure(*error);
  *wrote = true;
  if (!input_seq) return Written(std::nullopt);
  std::lock_guard<std::mutex> guard(terminal.lock);
  if (terminal.owner_generation != generation) return Written(std::nullopt);
  if (*input_seq > terminal.last_input_seq.value_or(0)) terminal.last_input_seq = *input_seq;
  return Written(terminal.last_input_seq);
}

}  // namespace

Result<std::optional<uint64_t>> write_to_terminal(Terminal& terminal, std::string_view bytes,
                                                  std::optional<uint64_t> input_seq,
                                                  const std::optional<std::string>& caller_client_id) {
  bool wrote = false;
  auto result = write_input(terminal, bytes, input_seq, caller_client_id, &wrote);
  if (wrote && !bytes.empty() && bytes.size() <= kKeystrokeBytes) take_echo(terminal);
  return result;
}

MaybeError write_terminal_bytes(Terminal& terminal, std::string_view bytes) {
  bool wrote = false;
  auto result = write_input(terminal, bytes, std::nullopt, std::nullopt, &wrote);
  if (!result.ok()) return result.error().message;
  return std::nullopt;
}

MaybeError resize_terminal(Terminal& terminal, const WindowSize& size, bool force_signal) {
  std::lock_guard<std::mutex> guard(terminal.lock);
  terminal.cols = size.cols;
  terminal.rows = size.rows;
  terminal.pixel_width = size.pixel_width;
  terminal.pixel_height = size.pixel_height;
  if (terminal.responder) terminal.responder->resize(size.rows, size.cols);
  struct winsize ws {};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  ws.ws_xpixel = size.pixel_width;
  ws.ws_ypixel = size.pixel_height;
  if (::ioctl(terminal.writer_fd, TIOCSWINSZ, &ws) != 0) return std::string("Failed to resize terminal");
  if (force_signal) {
    pid_t group = ::tcgetpgrp(terminal.writer_fd);
    if (group > 0 && ::kill(-group, SIGWINCH) != 0 && errno != ESRCH) {
      return "Failed to signal resized terminal: " + os_error_text(errno);
    }
  }
  return std::nullopt;
}

Json terminal_info_to_json(const Terminal& terminal) {
  Json entry = Json::object();
  entry["id"] = terminal.id;
  entry["cols"] = terminal.cols;
  entry["rows"] = terminal.rows;
  entry["pixelWidth"] = terminal.pixel_width;
  entry["pixelHeight"] = terminal.pixel_height;
  entry["shell"] = terminal.shell;
  entry["cwd"] = terminal.cwd;
  entry["lastInputSeq"] = terminal.last_input_seq ? Json(*terminal.last_input_seq) : Json(nullptr);
  entry["uptime"] = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - terminal.created_at)
          .count());
  return entry;
}

std::vector<Json> list_terminals(const TerminalRegistryContent& content, const std::string& client_id) {
  std::vector<Json> entries;
  for (const auto& [id, terminal] : content.terminals) {
    std::lock_guard<std::mutex> guard(terminal->lock);
    if (terminal->exited || terminal->owner_client_id != client_id) continue;
    entries.push_back(terminal_info_to_json(*terminal));
  }
  return entries;
}

std::vector<std::pair<std::string, int32_t>> live_terminal_processes(const TerminalRegistryContent& content,
                                                                     const std::string& client_id) {
  std::vector<std::pair<std::string, int32_t>> terminals;
  for (const auto& [id, terminal] : content.terminals) {
    std::lock_guard<std::mutex> guard(terminal->lock);
    if (!terminal->exited && terminal->owner_client_id == client_id && terminal->child_pid > 0) {
      terminals.emplace_back(id, terminal->child_pid);
    }
  }
  std::stable_sort(terminals.begin(), terminals.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return terminals;
}

void reap_closed_terminal(TerminalHandle terminal, std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> guard(terminal->lock);
  if (terminal->reaped_changed.wait_for(guard, grace, [&] { return terminal->child_reaped; })) return;
  signal_unreaped_child(*terminal, SIGKILL);
}

MaybeError close_terminal(TerminalRegistryContent& content, const std::string& id) {
  auto it = content.terminals.find(id);
  if (it == content.terminals.end()) return std::string("Terminal not found");
  TerminalHandle terminal = std::move(it->second);
  content.terminals.erase(it);
  {
    std::lock_guard<std::mutex> guard(terminal->lock);
    signal_unreaped_child(*terminal, SIGHUP);
  }
  try {
    std::thread(reap_closed_terminal, terminal, std::chrono::milliseconds(kCloseGrace)).detach();
  } catch (const std::system_error& e) {
    log_line(std::string("terminal closed without its reaper: ") + e.what());
  }
  return std::nullopt;
}

void hang_up_all_terminals(TerminalRegistryContent& content) {
  for (const auto& [id, terminal] : content.terminals) {
    std::lock_guard<std::mutex> guard(terminal->lock);
    signal_unreaped_child(*terminal, SIGHUP);
  }
}

MaybeError check_shared_terminal_directory(const TerminalRegistryContent& content, const std::string& id,
                                           const std::string& registered_directory) {
  auto found = find_terminal(content, id);
  if (!found.ok()) return found.error();
  std::string cwd;
  {
    std::lock_guard<std::mutex> guard(found.value()->lock);
    if (found.value()->exited) return std::string(kSharedTerminalMoved);
    cwd = found.value()->cwd;
  }
  char resolved[PATH_MAX];
  if (!::realpath(cwd.c_str(), resolved)) return os_error_text(errno);
  if (path_components(resolved) != path_components(registered_directory)) return std::string(kSharedTerminalMoved);
  return std::nullopt;
}

MaybeError hand_over_shared_terminal(TerminalRegistryContent& content, const std::string& id,
                                     const std::string& registered_directory, const std::string& new_owner) {
  if (auto error = check_shared_terminal_directory(content, id, registered_directory)) return error;
  auto found = find_terminal(content, id);
  if (!found.ok()) return found.error();
  Terminal& terminal = *found.value();
  std::lock_guard<std::mutex> guard(terminal.lock);
  terminal.shared = true;
  if (new_owner != terminal.owner_client_id) {
    terminal.owner_client_id = new_owner;
    terminal.last_input_seq.reset();
    if (terminal.owner_generation != UINT64_MAX) ++terminal.owner_generation;
  }
  return std::nullopt;
}

pid_t login_shell_process_group(const Terminal& terminal) {
  std::lock_guard<std::mutex> guard(terminal.lock);
  if (terminal.child_reaped || terminal.child_pid <= 0) return -1;
  return ::getpgid(terminal.child_pid);
}

Result<bool> login_shell_in_foreground(const Terminal& terminal, const std::string& client_id) {
  std::lock_guard<std::mutex> guard(terminal.lock);
  if (terminal.exited || terminal.owner_client_id != client_id) {
    return Result<bool>::failure("Terminal is no longer available to this client");
  }
  if (terminal.child_reaped || terminal.child_pid <= 0) return false;
  const pid_t shell = ::getpgid(terminal.child_pid);
  return shell > 0 && ::tcgetpgrp(terminal.writer_fd) == shell;
}

std::unique_lock<std::mutex> try_lock_terminal_input(Terminal& terminal) {
  return std::unique_lock<std::mutex>(terminal.write_lock, std::try_to_lock);
}

int terminal_input_fd(const Terminal& terminal) { return terminal.writer_fd; }

std::optional<std::string> live_terminal_cwd(TerminalRegistry& registry, const std::string& id) {
  TerminalHandle terminal;
  {
    auto content = registry.lock();
    auto found = find_terminal(*content, id);
    if (!found.ok()) return std::nullopt;
    terminal = found.value();
  }
  std::lock_guard<std::mutex> guard(terminal->lock);
  if (terminal->exited) return std::nullopt;
  return terminal->cwd;
}

}  // namespace qm::terminal
