// Length-prefixed frames: a 4-byte big-endian length (1..32 MiB), then JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qm {

inline constexpr uint32_t kMaxFrameLength = 33554432;  // 32 MiB

struct IoError {
  enum class Kind { kUnexpectedEof, kInvalidData, kInvalidInput, kTimedOut, kOther };
  Kind kind = Kind::kOther;
  int errnum = 0;  // 0 when the error is ours rather than the system's
  std::string text;
};

IoError io_error_from_errno(int errnum);

struct EndOfStream {};

using FrameReadResult = std::variant<std::string, EndOfStream, IoError>;

// Reads one frame from a blocking descriptor.
FrameReadResult read_frame(int fd);
// Reads the rest of a payload of `len` bytes into `payload`, which holds the
// first bytes already. The buffer grows in steps as bytes arrive, so a peer
// that announces a large frame and sends little costs only what it sent.
// Gives nullopt once all `len` bytes are in.
std::optional<IoError> read_frame_payload(int fd, uint32_t len, std::string& payload);
// The same with the first `got` (<= len) bytes of `payload` in already and
// the rest of its length room to overwrite (bytes a kept buffer held): that
// room is filled before the buffer grows, and the payload ends at `len` bytes.
std::optional<IoError> read_frame_payload(int fd, uint32_t len, std::string& payload, size_t got);
// One read of read_frame_payload (got < len, payload's length at most len):
// `got` grows by what arrived, or the error is given. The buffer grows only
// within its capacity when that holds `len` bytes, so its text stays in place.
std::optional<IoError> read_frame_piece(int fd, uint32_t len, std::string& payload, size_t& got);
// Writes the length and the payload in full; nullopt-like success as empty text.
// Returns true, or false with `error` filled.
bool write_frame(int fd, std::string_view payload, IoError* error = nullptr);

// A whole frame in one buffer: the length prefix, then `payload`.
std::string framed_bytes(std::string_view payload);
// Writes the big-endian length prefix of a `payload_length`-byte payload at `at`.
void put_frame_length(char* at, uint32_t payload_length);
// Writes a whole frame laid out as framed_bytes makes it, refusing a payload
// of a length that write_frame refuses, with the same error.
bool write_framed(int fd, std::string_view framed, IoError* error = nullptr);

// Writes all bytes, retrying interrupted and partial writes.
bool write_all(int fd, std::string_view bytes, IoError* error = nullptr);

}  // namespace qm
