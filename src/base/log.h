// Diagnostic lines on standard error, and the texts of system errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Writes "[YYYY-MM-DD HH:MM:SS.mmm] message\n" to standard error in one write,
// under the process's standard-error lock so lines of threads never mix.
void log_line(std::string_view message);

// The log line's text for a given instant (milliseconds since the epoch;
// negative instants read as the epoch).
std::string format_log_line(int64_t unix_millis, std::string_view message);
std::string format_utc_timestamp(int64_t unix_millis);

// "the system error's text": strerror for an errno value, thread-safe.
std::string system_error_text(int errnum);
// Same, with the "(os error N)" suffix used in messages shown to clients.
std::string os_error_text(int errnum);

// Names the calling thread; Linux keeps at most 15 bytes, so the name is cut.
void set_current_thread_name(std::string_view name);

}  // namespace qm
