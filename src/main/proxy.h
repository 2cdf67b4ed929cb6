// The `proxy` and `probe` modes: joining standard input and output to the
// daemon socket, and printing the state of a running daemon.
#pragma once

#include <optional>
#include <string>

namespace qm {

// Starts a daemon when none answers, then copies stdin to the socket and the
// socket to stdout until either side ends. Gives the error message of a
// failure, nullopt when the copying ended.
std::optional<std::string> run_proxy(const std::string& socket_path);

// Prints {"info":...,"ok":true} for a healthy daemon; gives the error message
// otherwise.
std::optional<std::string> run_probe(const std::string& socket_path);

}  // namespace qm
