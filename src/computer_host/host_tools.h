// Small lookups every part of the computer host uses: helper programs, the
// sandbox flag, the host's name and the wall clock in Unix seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qm::computer {

// The refusal of everything that needs a Mac's native session on this host.
inline constexpr const char* kNativeUnavailableOnLinux =
    "On Linux, computer use runs in a virtual desktop. Run dev computer open without --backend.";

// The first regular file named `name` in the PATH folders, then
// /opt/homebrew/bin and /usr/local/bin (links followed; the execute bit is not
// checked).
std::optional<std::string> find_executable(const std::string& name);

// QUILLMORET_COMPUTER_SANDBOX, trimmed and lower-cased: "1"/"true"/"yes" give
// true, "0"/"false"/"no" false; anything else gives true exactly for "desktop".
bool read_computer_sandbox_flag(const std::string& backend);

// The system host name (at most 256 bytes, invalid UTF-8 replaced), or
// "the execution Mac" when it cannot be read.
std::string host_display_name();

// Whole seconds since the Unix epoch, 0 before 1970.
uint64_t unix_time_secs();

}  // namespace qm::computer
