// The output stream of a terminal: one reader thread per terminal numbers the
// shell's output in chunks, keeps the recent ones and hands them to the sinks;
// during a burst of output a thread of the burst does that behind it, so that
// the reader goes straight back to the pty. The writer of a few typed keys may
// take their echo in the reader's place.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/terminal_registry.h"

namespace qm::terminal {

// Thread body: reads until the output ends, then reaps the shell and reports
// its exit code.
void pty_reader(std::string terminal_id, TerminalHandle terminal, std::optional<TerminalOutputSink> output_sink,
                std::optional<NotificationSink> exit_sink);

// Called by a writer of a few bytes of input once it has written them: waits
// a moment for their echo and, when it comes, reads and publishes it on this
// thread as the output reader would, a thread hop sooner. Returns at once
// while the reader is in the middle of a round, and after the wait when no
// output came.
void take_echo(Terminal& terminal);

// Numbers `bytes` as the next chunk and keeps it within the output limit.
// Caller holds the terminal lock. Gives the chunk's sequence; the chunks let
// go go to `dropped` when given, for the caller to free (or reuse) after the
// lock.
uint64_t append_output_chunk(Terminal& terminal, std::shared_ptr<const std::string> bytes,
                             std::vector<std::shared_ptr<const std::string>>* dropped = nullptr);

// Exit code of a wait status: the exit status, 128 + n for signal n, none
// otherwise.
std::optional<int32_t> exit_code_from_status(int status);

struct TerminalDelta {
  std::vector<OutputChunk> chunks;
  uint64_t base_seq = 1;
  uint64_t latest_seq = 0;
  bool wrapped = false;
};

// Chunks after `since_seq`; nothing when the id is not registered. Caller
// holds the registry lock.
std::optional<TerminalDelta> read_terminal_delta(const TerminalRegistryContent& content, const std::string& id,
                                                 uint64_t since_seq);
TerminalDelta terminal_delta(const Terminal& terminal, uint64_t since_seq);

// Every retained chunk joined, oldest first.
std::string terminal_buffer(const Terminal& terminal);

}  // namespace qm::terminal
