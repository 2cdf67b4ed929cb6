// Diagnostic lines on standard error, and the texts of system errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// Writes "[YYYY-MM-DD HH:MM:SS.mmm] message\n" to standard error in one write,
// under the process's standard-error lock so lines of threads never mix.
void log_line(std::string_view message);

// From now on log_line keeps the log file at `path`, which is the process's
// standard error, at no more than `limit` bytes: once a line takes the file
// past the limit it is renamed to `old_path` (replacing an older one) and a
// fresh file at `path` becomes standard error. The size is read from the
// open descriptor after each line, so lines that other writers of the same
// descriptor (child processes) add are counted too.
void rotate_log_file_above(std::string path, std::string old_path, uint64_t limit);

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
