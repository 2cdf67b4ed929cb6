// Small pieces of the loopback HTTP endpoints: socket time-outs, whole
// writes, the end of an answer, and an accept loop that bounds how many
// connections are served at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// SO_RCVTIMEO or SO_SNDTIMEO; the system's error text when it cannot be set.
std::optional<std::string> set_socket_timeout(int fd, int option, std::chrono::microseconds limit);

// Sends every byte (MSG_NOSIGNAL, interrupted sends retried); the system's
// error text on a failure.
std::optional<std::string> send_all_bytes(int fd, std::string_view bytes);
// The same for pieces sent as one run, in as few calls as the socket takes.
std::optional<std::string> send_all_pieces(int fd, std::span<const std::string_view> pieces);

// After the answer: ends the sending side, then reads and drops what the
// client still sends, at most `max_bytes` and for at most `limit`, so that
// closing with unread input does not reset the connection under the answer.
void finish_sending_and_drain(int fd, size_t max_bytes, std::chrono::milliseconds limit);

// Accepts on `listener` forever. Each connection adds 1 to `open`; when `limit`
// were open already it is closed at once without a word; otherwise `serve`
// runs for it on a thread that serves no other connection meanwhile, owns the
// descriptor, and the 1 is given back once it returns (also when no thread
// could be started). Threads stay for later connections, so there are never
// more than `limit`. A failed accept pauses 50 ms.
[[noreturn]] void accept_bounded_connections(int listener, std::atomic<int>& open, int limit,
                                             const std::function<void(int fd)>& serve);

}  // namespace qm
