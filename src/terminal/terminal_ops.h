// Everything done to an existing terminal besides reading its output: input,
// window size, listing, closing and hand-over between clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "terminal/terminal_registry.h"

namespace qm::terminal {

inline constexpr const char* kSharedTerminalElsewhere = "This shared terminal is controlled from another Mac";
inline constexpr const char* kSharedTerminalMoved =
    "The shared terminal is no longer available at its registered directory";

// A write that the shell does not take within this long fails: input is
// written on the connection thread and must not hold it forever.
inline constexpr std::chrono::milliseconds kTerminalWriteDeadline{10000};

// Writes all of `bytes`. With an input sequence, a sequence not above the last
// accepted one writes nothing; with a caller, a shared terminal takes input
// from its owner only. Gives the acknowledged sequence.
Fallible<std::optional<uint64_t>> write_to_terminal(Terminal& terminal, std::string_view bytes,
                                                    std::optional<uint64_t> input_seq,
                                                    const std::optional<std::string>& caller_client_id);
// Neither de-duplication nor the owner rule.
MaybeError write_terminal_bytes(Terminal& terminal, std::string_view bytes);

struct WindowSize {
  uint16_t cols = 80;
  uint16_t rows = 24;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
};

// Records the size and sets it on the pseudo-terminal; with `force_signal`
// the foreground group gets SIGWINCH. Caller holds the registry lock.
MaybeError resize_terminal(Terminal& terminal, const WindowSize& size, bool force_signal);

Json terminal_info_to_json(const Terminal& terminal);
// The caller's live terminals. Caller holds the registry lock.
std::vector<Json> list_terminals(const TerminalRegistryContent& content, const std::string& client_id);
// (terminal id, shell pid) of the caller's live terminals, sorted by terminal
// id. Caller holds the registry lock.
std::vector<std::pair<std::string, int32_t>> live_terminal_processes(const TerminalRegistryContent& content,
                                                                     const std::string& client_id);

// Removes the terminal, hangs up its shell and kills it 3 s later unless it
// has been reaped by then. Caller holds the registry lock.
MaybeError close_terminal(TerminalRegistryContent& content, const std::string& id);
// Thread body started by close_terminal.
void reap_closed_terminal(TerminalHandle terminal, std::chrono::milliseconds grace);
// SIGHUP to every registered shell still unreaped; entries stay.
void hang_up_all_terminals(TerminalRegistryContent& content);

MaybeError check_shared_terminal_directory(const TerminalRegistryContent& content, const std::string& id,
                                           const std::string& registered_directory);
MaybeError hand_over_shared_terminal(TerminalRegistryContent& content, const std::string& id,
                                     const std::string& registered_directory, const std::string& new_owner);

}  // namespace qm::terminal
