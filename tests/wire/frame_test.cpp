// Frames read from a stream that delivers them in pieces: the payload buffer
// grows as bytes arrive and still ends up byte for byte what was sent.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "wire/frame.h"

namespace qm {
namespace {

std::string header_for(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Writes `bytes` in pieces of 1, 7, 4093, ... bytes, then closes.
void write_in_pieces(int fd, const std::string& bytes) {
  const size_t pieces[] = {1, 7, 4093, 65537, 3};
  size_t off = 0;
  for (size_t i = 0; off < bytes.size(); ++i) {
    const size_t n = std::min(pieces[i % 5], bytes.size() - off);
    ASSERT_TRUE(write_all(fd, std::string_view(bytes).substr(off, n)));
    off += n;
  }
  ::close(fd);
}

TEST(FrameReader, PayloadsArriveWholeAcrossTheGrowthSteps) {
  for (size_t size : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{1048576 + 3}}) {
    std::string payload(size, '\0');
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 31 + i / 251);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer(write_in_pieces, fds[1], header_for(static_cast<uint32_t>(size)) + payload + header_for(2) + "{}");
    FrameReadResult first = read_frame(fds[0]);
    FrameReadResult second = read_frame(fds[0]);
    FrameReadResult end = read_frame(fds[0]);
    writer.join();
    ::close(fds[0]);
    ASSERT_TRUE(std::holds_alternative<std::string>(first)) << size;
    EXPECT_TRUE(std::get<std::string>(first) == payload) << size;
    ASSERT_TRUE(std::holds_alternative<std::string>(second));
    EXPECT_EQ(std::get<std::string>(second), "{}");
    EXPECT_TRUE(std::holds_alternative<EndOfStream>(end));
  }
}

// A payload read into a buffer that already has room (a kept one), with
// some of it already there: the room is taken a piece at a time and never
// outgrown, and the text is still what was sent. When the buffer still holds
// an earlier text (shorter than, as long as or longer than the payload), its
// bytes are overwritten in place, never shown, and the payload ends at its
// own length.
TEST(FrameReader, PayloadsFillRoomTheBufferAlreadyHas) {
  constexpr size_t kNoEarlierText = 0;
  const size_t two_mib = 2 * 1048576 + 9;
  const struct {
    size_t size;
    size_t earlier;  // the length of the text the buffer still holds
  } cases[] = {
      {10, kNoEarlierText},  {262144 + 5, kNoEarlierText}, {3 * 1048576 + 1, kNoEarlierText},
      {two_mib, 100},        {two_mib, two_mib},           {two_mib, two_mib + 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " over " + std::to_string(c.earlier));
    std::string payload(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>(i * 29 + i / 253);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer(write_in_pieces, fds[1], payload.substr(5));
    std::string read;
    read.reserve(4 * 1048576);
    const char* storage = read.data();
    std::optional<IoError> error;
    if (c.earlier == kNoEarlierText) {
      read.assign(payload, 0, 5);
      error = read_frame_payload(fds[0], static_cast<uint32_t>(c.size), read);
    } else {
      read.assign(c.earlier, 'z');
      read.replace(0, 5, payload, 0, 5);
      error = read_frame_payload(fds[0], static_cast<uint32_t>(c.size), read, 5);
    }
    writer.join();
    ::close(fds[0]);
    EXPECT_FALSE(error);
    EXPECT_TRUE(read == payload);
    EXPECT_EQ(read.data(), storage);
  }
}

TEST(FrameReader, StreamEndingInsideAnAnnouncedPayloadIsAnError) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // The largest length allowed, with 100 KiB of it sent.
  std::thread writer(write_in_pieces, fds[1], header_for(kMaxFrameLength) + std::string(100 * 1024, 'a'));
  FrameReadResult r = read_frame(fds[0]);
  writer.join();
  ::close(fds[0]);
  ASSERT_TRUE(std::holds_alternative<IoError>(r));
  EXPECT_EQ(std::get<IoError>(r).kind, IoError::Kind::kUnexpectedEof);
  EXPECT_EQ(std::get<IoError>(r).text, "EOF while reading frame payload");
}

}  // namespace
}  // namespace qm
