// Writing to a descriptor that a slow or stalled reader may never drain.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// Writes every byte to `fd`, which must be non-blocking, waiting for room
// until `limit` has passed. Nothing on success; otherwise the system's error
// text, or `timeout_message` when the deadline passed first. Bytes written
// before a failure stay written.
std::optional<std::string> write_all_with_deadline(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                                                   std::string_view timeout_message);

}  // namespace qm
