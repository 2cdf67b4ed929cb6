// The `daemon` mode: the per-user server on a Unix socket.
#pragma once

#include <optional>
#include <string>

namespace qm {

// Becomes the daemon for `socket_path`. Returns nullopt only when a healthy
// daemon already answers there; returns the error message when start-up
// fails; otherwise serves connections and never returns.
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
