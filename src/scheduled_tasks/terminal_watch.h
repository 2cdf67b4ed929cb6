// Following an agent run's terminal from the run thread: its new output
// copied into the run log and scanned for the turn markers the product's
// agent writes, the finish check (cancel, exit status, terminal gone), and
// typing into the terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "scheduled_tasks/finish.h"
#include "scheduled_tasks/runner.h"
#include "scheduled_tasks/terminal.h"

namespace qm::scheduled_tasks {

// ESC "]777;quillmoret-turn;" <payload> BEL; payloads "start" and "stop".
inline constexpr std::string_view kTurnMarkerPrefix = "\x1b]777;quillmoret-turn;";
// A longer payload is no marker; the scanner never keeps more than this.
inline constexpr size_t kMaxTurnMarkerPayload = 7;

// One per run. The scanner's state lives here, so a marker split across
// chunks or pumps is still recognised.
struct TurnMarkerWatcher {
  explicit TurnMarkerWatcher(std::shared_ptr<RunLog> run_log) : log(std::move(run_log)) {}

  std::optional<std::string> pending;  // payload being collected
  size_t matched = 0;                  // prefix bytes matched so far
  bool turn_active = false;
  bool turn_seen = false;
  bool turn_ended = false;
  std::shared_ptr<RunLog> log;
  uint64_t next_sequence = 0;  // output above this sequence is read next
};

// Feeds terminal output to the marker scanner. Only BEL ends a marker.
void scan_turn_markers(TurnMarkerWatcher& watcher, std::string_view bytes);

// Copies the terminal's output newer than the watcher's sequence into the
// run log and the scanner. True when at least one chunk arrived; false also
// for a terminal that is not registered. Takes the registry lock, then the
// log's lock, never both.
bool pump_run_terminal(TurnMarkerWatcher& watcher, const RunHost& host, const std::string& terminal_id);

// Nothing while the run goes on; else how it ended: a requested cancel
// (the terminal is shut down), the exit status the launch script recorded,
// or the terminal gone or exited.
std::optional<RunOutcome> check_agent_run_finished(const RunHost& host, const std::string& execution_id,
                                                   const std::string& terminal_id, const std::string& exit_code_path);

// Writes the bytes to the terminal's PTY outside the registry lock, with the
// terminal write deadline; no owner or sequence check.
std::optional<std::string> type_into_run_terminal(const RunHost& host, const std::string& terminal_id,
                                                  std::string_view bytes);

// Whether the terminal is live and its foreground program has taken the PTY
// out of canonical input mode. Registry lock taken inside.
bool run_terminal_takes_raw_input(const RunHost& host, const std::string& terminal_id);
// Whether the terminal's screen has bracketed paste on (off when not found).
bool run_terminal_bracketed_paste(const RunHost& host, const std::string& terminal_id);

// The text and a newline, under the log's lock.
void append_run_log_line(RunLog& log, std::string_view text);

// The text's lines (split at every CR and LF), control characters (below
// U+0020 and U+007F to U+009F) as spaces, trimmed, blank ones left out.
// Typed text is built from these only, so a prompt can never end a
// bracketed paste early or send escape sequences of its own.
std::vector<std::string> clean_prompt_lines(std::string_view text);

// The exit status in an exit-code file's text: a signed 32-bit decimal
// after trimming, else nothing.
std::optional<int32_t> parse_exit_code_text(std::string_view text);

}  // namespace qm::scheduled_tasks
