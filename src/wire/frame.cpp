/*
 * Moves length-prefixed frames over a blocking descriptor, coping with interrupted calls and
 * partial transfers. Reading takes the 4-byte header, checks the length, then fills the payload
 * piece by piece into a buffer that grows as bytes arrive. Writing checks the same length limits
 * before the first byte goes out, so a refused payload leaves the stream untouched. After an error
 * midway the stream is no longer at a frame boundary, and nothing here finds the next one.
 */
#include "wire/frame.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace qm {

IoError io_error_from_errno(int errnum) {
  IoError e;
  e.errnum = errnum;
  // EAGAIN is what a blocking socket gives when its SO_RCVTIMEO or SO_SNDTIMEO runs out.
  e.kind = (errnum == EAGAIN || errnum == ETIMEDOUT) ? IoError::Kind::kTimedOut : IoError::Kind::kOther;
  e.text = os_error_text(errnum);
  return e;
}

namespace {

// The first allocation for a payload; each later step doubles what is held.
constexpr size_t kFirstPayloadStep = 64 * 1024;
// What one step takes of the room a buffer already has.
constexpr size_t kHeldRoomStep = 256 * 1024;

// Reads until `len` bytes arrive. Returns the number read before a clean EOF,
// or -1 with errno set.
ssize_t read_full(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace

FrameReadResult read_frame(int fd) {
  unsigned char header[4];
  ssize_t n = read_full(fd, reinterpret_cast<char*>(header), 4);
  if (n < 0) return io_error_from_errno(errno);
  // An end before the first header byte falls between frames and is an orderly close; after one to
  // three bytes the frame was cut off.
  if (n == 0) return EndOfStream{};
  if (n < 4) return IoError{IoError::Kind::kUnexpectedEof, 0, "EOF while reading frame length"};
  // Bytes 00 00 01 02 give 258. Each is widened before the shift, so the top byte cannot run into
  // a sign bit.
  const uint32_t len = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) |
                       (uint32_t(header[2]) << 8) | uint32_t(header[3]);
  // Refused before any payload memory is taken.
  if (len == 0 || len > kMaxFrameLength) {
    return IoError{IoError::Kind::kInvalidData, 0, "Invalid frame length: " + std::to_string(len)};
  }
  std::string payload;
  if (auto error = read_frame_payload(fd, len, payload)) return *error;
  return payload;
}

std::optional<IoError> read_frame_payload(int fd, uint32_t len, std::string& payload) {
  // Everything in the buffer counts as received, so the next read appends to it.
  return read_frame_payload(fd, len, payload, payload.size());
}

std::optional<IoError> read_frame_payload(int fd, uint32_t len, std::string& payload, size_t got) {
  if (payload.size() > len) payload.resize(len);
  while (got < len) {
    if (auto error = read_frame_piece(fd, len, payload, got)) return error;
  }
  payload.resize(got);
  return std::nullopt;
}

std::optional<IoError> read_frame_piece(int fd, uint32_t len, std::string& payload, size_t& got) {
  // Growing only when the buffer is full keeps room for the read below; a read of zero bytes would
  // return 0 and look like end of stream.
  if (got == payload.size()) {
    // Room the buffer already has is taken a piece at a time, each piece
    // cleared just before the read fills it.
    const size_t room = payload.capacity() - payload.size();
    // Without much spare room, a 100000-byte payload gets 65536 bytes first; the next step would
    // double that but is cut at 100000.
    const size_t step = room >= kHeldRoomStep ? kHeldRoomStep : std::max(kFirstPayloadStep, payload.size());
    payload.resize(std::min<size_t>(len, payload.size() + step));
  }
  for (;;) {
    const ssize_t n = ::read(fd, payload.data() + got, payload.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Cuts off the unfilled room, so after a failure the payload holds only bytes that arrived.
      payload.resize(got);
      return io_error_from_errno(errno);
    }
    if (n == 0) {
      payload.resize(got);
      return IoError{IoError::Kind::kUnexpectedEof, 0, "EOF while reading frame payload"};
    }
    got += static_cast<size_t>(n);
    return std::nullopt;
  }
}

bool write_all(int fd, std::string_view bytes, IoError* error) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (error) *error = io_error_from_errno(errno);
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

namespace {

// Zero is refused as well as too much, matching what read_frame accepts.
bool payload_length_allowed(size_t length, IoError* error) {
  if (length != 0 && length <= kMaxFrameLength) return true;
  if (error) *error = IoError{IoError::Kind::kInvalidInput, 0, "Invalid payload length: " + std::to_string(length)};
  return false;
}

}  // namespace

void put_frame_length(char* at, uint32_t payload_length) {
  // The casts keep the low eight bits of each shift: 258 is written as 0, 0, 1, 2.
  at[0] = static_cast<char>(payload_length >> 24);
  at[1] = static_cast<char>(payload_length >> 16);
  at[2] = static_cast<char>(payload_length >> 8);
  at[3] = static_cast<char>(payload_length);
}

std::string framed_bytes(std::string_view payload) {
  std::string framed;
  framed.resize(4 + payload.size());
  // The length is not checked here; write_framed does that before sending.
  put_frame_length(framed.data(), static_cast<uint32_t>(payload.size()));
  std::memcpy(framed.data() + 4, payload.data(), payload.size());
  return framed;
}

bool write_framed(int fd, std::string_view framed, IoError* error) {
  // A buffer too short for a header counts as length 0 and is refused, which also avoids wrapping
  // below zero.
  const size_t length = framed.size() < 4 ? 0 : framed.size() - 4;
  if (!payload_length_allowed(length, error)) return false;
  return write_all(fd, framed, error);
}

bool write_frame(int fd, std::string_view payload, IoError* error) {
  if (!payload_length_allowed(payload.size(), error)) return false;
  const uint32_t len = static_cast<uint32_t>(payload.size());
  unsigned char header[4] = {static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
                             static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
  // One writev for the common case; fall back to a loop for partial writes.
  struct iovec iov[2] = {{header, 4}, {const_cast<char*>(payload.data()), payload.size()}};
  size_t total = 4 + payload.size();
  ssize_t n;
  do {
    n = ::writev(fd, iov, 2);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (error) *error = io_error_from_errno(errno);
    return false;
  }
  // A partial write may stop inside the header or the payload. With 2 bytes done, the last 2
  // header bytes go first, then the whole payload; with 10 done, the payload resumes at offset 6.
  size_t done = static_cast<size_t>(n);
  if (done == total) return true;
  if (done < 4) {
    if (!write_all(fd, std::string_view(reinterpret_cast<char*>(header) + done, 4 - done), error)) return false;
    done = 4;
  }
  return write_all(fd, payload.substr(done - 4), error);
}

}  // namespace qm
