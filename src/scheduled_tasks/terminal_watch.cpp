/*
 * Follows an agent run's terminal from outside: pumping copies new output into the run log and
 * through a byte-by-byte marker scanner, and a separate check tells whether the run has ended.
 * TurnMarkerWatcher carries the scanner's position and the last sequence read from one pump to the
 * next, so one watcher must stay with one terminal. Where two locks are needed the registry's
 * comes before the terminal's, and logging and typing happen with the registry lock released.
 */
#include "scheduled_tasks/terminal_watch.h"

#include <termios.h>

#include <charconv>
#include <mutex>

#include "base/atomic_file.h"
#include "base/text.h"
#include "terminal/terminal_ops.h"
#include "terminal/terminal_output.h"

namespace qm::scheduled_tasks {
namespace {

constexpr char kEsc = 0x1b;
constexpr char kBel = 0x07;

// A stop counts only after a start, so a stray one does not set turn_ended. Other payloads are
// dropped without a change.
void finish_marker(TurnMarkerWatcher& w, const std::string& payload) {
  if (payload == "stop") {
    if (w.turn_active) {
      w.turn_active = false;
      w.turn_ended = true;
    }
  } else if (payload == "start") {
    w.turn_active = true;
    w.turn_seen = true;
  }
}

// `read` of the registered terminal, under the registry lock and then the
// terminal's own; false when the id is not registered.
template <typename Read>
bool read_run_terminal(const RunHost& host, const std::string& terminal_id, Read read) {
  if (!host.terminals) return false;
  auto registry = host.terminals->lock();
  auto found = terminal::find_terminal(*registry, terminal_id);
  if (!found.ok()) return false;
  const terminal::Terminal& term = *found.value();
  std::lock_guard<std::mutex> guard(term.lock);
  return read(term);
}

}  // namespace

void scan_turn_markers(TurnMarkerWatcher& w, std::string_view bytes) {
  for (const char c : bytes) {
    if (!w.pending) {
      if (c == kTurnMarkerPrefix[w.matched]) {
        if (++w.matched == kTurnMarkerPrefix.size()) {
          w.matched = 0;
          w.pending.emplace();
        }
      } else {
        // ESC occurs in the prefix only as its first byte, so a mismatch can leave at most one
        // byte matched: after ESC ESC the second ESC still starts a marker.
        w.matched = c == kEsc ? 1 : 0;
      }
      continue;
    }
    if (c == kBel) {
      finish_marker(w, *w.pending);
      w.pending.reset();
    } else if (w.pending->size() >= kMaxTurnMarkerPayload) {
      // An eighth byte that is not BEL ends the attempt. That byte is still looked at: if it is
      // ESC, it may open the next marker.
      w.pending.reset();
      w.matched = c == kEsc ? 1 : 0;
    } else {
      w.pending->push_back(c);
    }
  }
}

bool pump_run_terminal(TurnMarkerWatcher& w, const RunHost& host, const std::string& terminal_id) {
  std::optional<terminal::TerminalDelta> delta;
  if (host.terminals) {
    auto registry = host.terminals->lock();
    delta = terminal::read_terminal_delta(*registry, terminal_id, w.next_sequence);
  }
  if (!delta || delta->chunks.empty()) return false;
  for (const terminal::OutputChunk& chunk : delta->chunks) {
    if (w.log) {
      std::lock_guard<std::mutex> guard(w.log->mutex);
      write_run_log(*w.log, *chunk.bytes);
    }
    scan_turn_markers(w, *chunk.bytes);
    w.next_sequence = chunk.sequence;
  }
  return true;
}

std::optional<int32_t> parse_exit_code_text(std::string_view text) {
  text = trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus but no plus, so a plus is removed by hand. Without this check "+-5"
    // would then be read as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the text: "12x" stops early and "2147483648" is out of range, and both
  // give nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The order decides the outcome: a cancel wins over a recorded status, and the status is read
// before the terminal is checked, so an agent whose terminal is already gone is still reported by
// its status.
std::optional<RunOutcome> check_agent_run_finished(const RunHost& host, const std::string& execution_id,
                                                   const std::string& terminal_id, const std::string& exit_code_path) {
  bool cancel = false;
  {
    std::lock_guard<std::mutex> guard(host.store->lock);
    cancel = is_cancel_requested(*host.store, execution_id);
  }
  if (cancel) {
    shutdown_run_terminal(host, terminal_id);
    return cancelled_outcome();
  }
  std::string text;
  if (read_file(exit_code_path, text) == 0) {
    // Text that holds no number is not a failure yet; the terminal's state decides below.
    if (auto code = parse_exit_code_text(text)) {
      RunOutcome out;
      out.exit_code = *code;
      if (*code == 0) {
        out.status = ExecutionStatus::kCompleted;
      } else {
        out.status = ExecutionStatus::kFailed;
        out.message = "Agent exited with status " + std::to_string(*code) + ".";
      }
      return out;
    }
  }
  bool live = false;
  if (host.terminals) {
    auto registry = host.terminals->lock();
    live = terminal::terminal_owner_client(*registry, terminal_id).has_value();
  }
  if (live) return std::nullopt;
  return failed_outcome("The scheduled agent terminal was closed.");
}

std::optional<std::string> type_into_run_terminal(const RunHost& host, const std::string& terminal_id,
                                                  std::string_view bytes) {
  terminal::TerminalHandle handle;
  {
    if (!host.terminals) return std::string("Terminal not found");
    auto registry = host.terminals->lock();
    auto found = terminal::find_terminal(*registry, terminal_id);
    if (!found.ok()) return found.error();
    // The handle is copied out so that the write, which can wait, runs without the registry lock.
    handle = found.value();
  }
  return terminal::write_terminal_bytes(*handle, bytes);
}

bool run_terminal_takes_raw_input(const RunHost& host, const std::string& terminal_id) {
  return read_run_terminal(host, terminal_id, [](const terminal::Terminal& term) {
    struct termios modes {};
    // An exited terminal is ruled out before its descriptor is touched; a failed tcgetattr counts
    // as not raw.
    return !term.exited && ::tcgetattr(term.writer_fd, &modes) == 0 && (modes.c_lflag & ICANON) == 0;
  });
}

bool run_terminal_bracketed_paste(const RunHost& host, const std::string& terminal_id) {
  return read_run_terminal(host, terminal_id, [](const terminal::Terminal& term) {
    return term.responder && term.responder->bracketed_paste();
  });
}

// The mutex is not recursive, so the caller must not already hold it.
void append_run_log_line(RunLog& log, std::string_view text) {
  std::lock_guard<std::mutex> guard(log.mutex);
  write_run_log_line(log, text);
}

std::vector<std::string> clean_prompt_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string piece;
    piece.reserve(end - start);
    for (size_t i = start; i < end; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
      if (c == 0xc2 && i + 1 < end && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
          static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
        piece.push_back(' ');
        // The pair becomes one space and both bytes are consumed; the second byte left alone would
        // be invalid UTF-8.
        ++i;
      } else if (c < 0x20 || c == 0x7f) {
        piece.push_back(' ');
      } else {
        piece.push_back(static_cast<char>(c));
      }
    }
    const std::string_view trimmed = trim_unicode_white_space(piece);
    // CR LF yields an empty piece between the two, dropped here: "a", CR, LF, "b" gives just "a"
    // and "b".
    if (!trimmed.empty()) lines.emplace_back(trimmed);
    start = end + 1;
  }
  return lines;
}

}  // namespace qm::scheduled_tasks
