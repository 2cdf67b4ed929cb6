// Starting a login shell (or a command) on a new pseudo-terminal.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "terminal/terminal_registry.h"

namespace qm::terminal {

using EnvironmentMap = std::map<std::string, std::string>;

// What a terminal is started with.
struct TerminalLaunch {
  std::string terminal_id;  // empty: a new random id
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  EnvironmentMap env;
  uint16_t cols = 80;
  uint16_t rows = 24;
  uint16_t pixel_width = 0;
  uint16_t pixel_height = 0;
  std::string owner_client_id;
  std::optional<std::string> command;  // run with "-c"; none: an interactive login shell
};

// Starts the terminal and registers it. The caller holds the registry lock for
// the whole call, so the duplicate check and the insertion cannot race.
// Gives the canonical id.
Fallible<std::string> create_terminal(TerminalRegistryContent& content, const TerminalLaunch& launch);

// The shell for a requested name: looked up on PATH when the name is not
// blank, else $SHELL, else /bin/sh. Fails with "Shell not found: <name>".
Fallible<std::string> resolve_user_shell(const std::optional<std::string>& requested);

// An executable named `program`: as given when it holds "/", else on the
// daemon's PATH (a default list when PATH is unset or empty).
std::optional<std::string> search_path_for_program(std::string_view program);

// The canonical lower-case hyphenated text of a UUID given in any standard
// form, or nothing when the text is not a UUID.
std::optional<std::string> canonical_uuid(std::string_view text);

// The retained-output limit from QUILLMORET_TERMINAL_OUTPUT_BUFFER_BYTES text
// (none: unset); 16 MiB when absent, unparsable or 0.
uint64_t parse_output_limit(const std::optional<std::string>& text);

// The entries of a PATH text split at ":" (empty entries kept).
std::vector<std::string> split_path_list(std::string_view list);

// The daemon's own environment as a map.
EnvironmentMap daemon_environment();

// Whether $HOME/.quillmoret/bin may go first on the PATH of a child with this
// environment: it and its parent must be folders only we can write (created
// 0700 under the daemon's own home when missing); logs why when not.
bool managed_bin_usable(const EnvironmentMap& child_env);

// The shell's environment: the daemon's own, then TERM and COLORTERM, then the
// request's entries, then the managed entries when the daemon has a socket
// path. `managed_bin_usable` says whether $HOME/.quillmoret/bin may be put on
// PATH.
EnvironmentMap build_terminal_environment(const EnvironmentMap& daemon_env, const EnvironmentMap& request_env,
                                          const std::string& terminal_id, const std::string& cwd,
                                          bool managed_bin_usable = true);

// PATH with `folder` in front, unless an entry already names it (compared as
// paths). Nothing when the folder cannot be a PATH entry.
std::optional<std::string> prepend_path_entry(const std::optional<std::string>& path, const std::string& folder);

}  // namespace qm::terminal
