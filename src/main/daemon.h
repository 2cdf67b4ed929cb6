// The `daemon` mode: the per-user server on a Unix socket.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The beginning of the refusal of a start that finds the lock held.
inline constexpr std::string_view kLockHeldPrefix = "Another quillmoret-dev-server daemon already holds ";

// Becomes the daemon for `socket_path`. Returns nullopt only when a healthy
// daemon already answers there; returns the error message when start-up
// fails; otherwise serves connections and never returns.
// A refused start has reported itself: "Error: {}" on the standard error the
// program was started with (until the daemon is ready it keeps that
// descriptor open, then closes it), and "quillmoret-dev-server error: {}" in
// daemon.log when its standard error had moved there. It leaves behind no
// socket, lock or log file that it created itself.
std::optional<std::string> run_daemon(const std::string& socket_path);

// The open-file soft limit run_daemon would pick from the current limits:
// 65536, 10240 or 4096 capped at the hard limit, or nullopt to leave it.
// `accepts` tells whether the system takes a candidate.
template <typename Accepts>
std::optional<unsigned long long> raise_open_file_limit(unsigned long long soft, unsigned long long hard,
                                                        bool hard_unlimited, Accepts accepts) {
  for (unsigned long long target : {65536ULL, 10240ULL, 4096ULL}) {
    unsigned long long value = (!hard_unlimited && target > hard) ? hard : target;
    if (value <= soft) return std::nullopt;
    if (accepts(value)) return value;
  }
  return std::nullopt;
}

// True when `path` lies inside `home`, compared component by component.
bool path_is_under(const std::string& path, const std::string& home);

}  // namespace qm
