// Pieces of the terminal bridge program that its tests use directly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/terminal_mode.h"

namespace qm::stream_bridges {

// Used when the terminal's size cannot be read: 80 columns, 24 rows.
inline constexpr platform::WindowSize kFallbackWindowSize{24, 80, 0, 0};

// Appends the 8-byte window record: columns, rows, pixel width, pixel
// height, each big-endian 16-bit (columns first, unlike the platform's).
void appendWinsize(const platform::WindowSize& size, std::string& out);

// Session id length, id bytes, window record; nullopt for an id of more
// than 255 bytes (the length byte cannot say it).
std::optional<std::string> buildHelloPayload(std::string_view session_id, const platform::WindowSize& size);

// Exactly `count` bytes from `fd`, or nullopt when the stream ends or a read
// fails first (EINTR is retried). A count of 0 gives an empty string.
std::optional<std::string> readExact(int fd, size_t count);

}  // namespace qm::stream_bridges
