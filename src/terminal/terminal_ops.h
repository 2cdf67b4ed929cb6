// Everything done to an existing terminal besides reading its output: input,
// window size, listing, closing and hand-over between clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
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
Result<std::optional<uint64_t>> write_to_terminal(Terminal& terminal, std::string_view bytes,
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

// The process group of the terminal's login shell while the shell is ours
// (not yet reaped), else -1.
pid_t login_shell_process_group(const Terminal& terminal);
// Whether the login shell holds the terminal's foreground; fails when the
// terminal has exited or `client_id` no longer owns it.
Result<bool> login_shell_in_foreground(const Terminal& terminal, const std::string& client_id);
// One try of the terminal's input lock (the writers' lock); the returned lock
// owns it when the try succeeded.
std::unique_lock<std::mutex> try_lock_terminal_input(Terminal& terminal);
// The descriptor keystrokes go to, fixed for the record's life; write to it
// only while holding the input lock.
int terminal_input_fd(const Terminal& terminal);
// The working folder of the live terminal registered under `id`; nothing when
// it is unknown or has exited. Takes the registry lock, then the terminal's.
std::optional<std::string> live_terminal_cwd(TerminalRegistry& registry, const std::string& id);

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
