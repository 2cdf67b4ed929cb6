// The three threads of a direct provider: its standard output becomes
// provider records, its standard error diagnostics, and its exit the
// `completed` event.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_session/chat_run.h"
#include "agent_session/process_group.h"

namespace qm::agent_session {

inline constexpr const char* kNonObjectJson = "provider emitted a non-object JSON value";

// The event one stdout line gives: a record, a diagnostic or nothing (blank).
// Invalid UTF-8 is decoded with U+FFFD; nesting past 512 is a diagnostic.
struct LineEvent {
  std::string kind;
  std::optional<Json> record;
  std::optional<std::string> message;
};
std::optional<LineEvent> classify_provider_line(std::string_view line);
// The quick road of the same: when the line is a record that can be written
// without a tree, its compact text (dump_json of the record
// classify_provider_line gives) is appended to `out`. False for every other
// line, which then takes classify_provider_line.
bool compact_provider_record(std::string_view line, std::string& out);

// Calls `on_line` for every line of the descriptor (split at line feed, a
// trailing carriage return removed, no length limit) until end of file or a
// read error. Closes the descriptor. `on_read_done`, when set, is called once
// the lines that one read completed have been handed over (and at the end),
// so that what they gave can go out together. A read takes at most
// `read_bytes`.
inline constexpr size_t kLineReadBytes = 64 * 1024;
void read_lines(int fd, const std::function<void(std::string_view)>& on_line,
                const std::function<void()>& on_read_done = {}, size_t read_bytes = kLineReadBytes);

// Each thread owns the descriptor it is given.
WatchedThread start_record_reader(const std::string& run_id, std::shared_ptr<ChatRun> run,
                                  std::optional<ChatEventSink> sink, int stdout_fd);
WatchedThread start_diagnostic_reader(const std::string& run_id, std::shared_ptr<ChatRun> run,
                                      std::optional<ChatEventSink> sink, int stderr_fd);

// Called after the run completed (for a run on a terminal binding, to give
// the terminal its frontend back).
using ExitHook = std::function<void()>;

// Polls the child every 20 ms, lets the readers finish, ends the rest of the
// group and completes the run. Detached.
void start_exit_watcher(const std::string& run_id, std::shared_ptr<ChatRun> run, std::optional<ChatEventSink> sink,
                        WatchedThread stdout_reader, WatchedThread stderr_reader, ExitHook on_exit = {});

}  // namespace qm::agent_session
