/*
 * Checks the byte format of the bridge's frames in memory, without a socket or a terminal. A frame
 * is a four-byte big-endian length, a type byte and a payload, and the length counts the type
 * byte. Encoded frames are compared with literal bytes; for reading, a byte string is served
 * through MemoryStream to read_server_frame, and the result is checked along with the number of
 * bytes taken.
 */
#include "stream_bridges/bridge_frame.h"

#include <gtest/gtest.h>

#include "stream_bridges/terminal_bridge.h"

namespace qm::stream_bridges {
namespace {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A reader over a byte string that counts how much was taken.
struct MemoryStream {
  std::string data;
  size_t offset = 0;
  // The returned function holds a pointer to this object, which therefore has to outlive it. A
  // short read takes all that is left and fails, so a header cut to two bytes counts as 2
  // consumed.
  ReadExactFn reader() {
    return [this](size_t count, std::string& out) {
      if (data.size() - offset < count) {
        offset = data.size();
        return false;
      }
      out = data.substr(offset, count);
      offset += count;
      return true;
    };
  }
};

TEST(BridgeFrame, EncodesExamplesByteForByte) {
  std::string winsize;
  appendWinsize(kFallbackWindowSize, winsize);
  EXPECT_EQ(winsize, bytes({0x00, 0x50, 0x00, 0x18, 0, 0, 0, 0}));

  // Rows come first in the struct but columns on the wire: 120 is 0x78, then 40 is 0x28. The
  // length 0x0D is 13: type 1, id length 1, id 3, window size 8.
  const auto hello = buildHelloPayload("abc", platform::WindowSize{40, 120, 0, 0});
  ASSERT_TRUE(hello);
  EXPECT_EQ(BridgeFrame::encode(BridgeFrameType::hello, *hello),
            bytes({0x00, 0x00, 0x00, 0x0D, 0x01, 0x03, 0x61, 0x62, 0x63, 0x00, 0x78, 0x00, 0x28, 0, 0, 0, 0}));

  EXPECT_EQ(BridgeFrame::encode(BridgeFrameType::input, "x"), bytes({0, 0, 0, 2, 2, 'x'}));
  EXPECT_EQ(BridgeFrame::encode(BridgeFrameType::output, ""), bytes({0, 0, 0, 1, 3}));

  // The id's length has a single byte, so 255 is the longest that fits.
  const auto longest = buildHelloPayload(std::string(255, 'i'), kFallbackWindowSize);
  ASSERT_TRUE(longest);
  EXPECT_EQ(static_cast<unsigned char>((*longest)[0]), 0xFF);
  EXPECT_EQ(longest->size(), 1u + 255 + 8);
  EXPECT_FALSE(buildHelloPayload(std::string(256, 'i'), kFallbackWindowSize));
}

TEST(BridgeFrame, TypesFromRawValues) {
  for (int raw = 0; raw < 256; ++raw) {
    const auto type = bridge_frame_type_from_raw(static_cast<uint8_t>(raw));
    EXPECT_EQ(type.has_value(), raw >= 1 && raw <= 5) << raw;
    if (type) EXPECT_EQ(raw_value(*type), raw);
  }
}

TEST(BridgeFrame, ReceivingRules) {
  using Kind = ServerFrame::Kind;
  // One byte short of 16 MiB, so that with the type byte the length is exactly the largest
  // accepted.
  const std::string big(16777215, 'o');
  struct Case {
    const char* name;
    std::string stream;
    Kind kind;
    int32_t status;
    size_t consumed;  // bytes read before the reader stopped
  };
  // A bad length stops the reader after the header, while a bad type is reported only after the
  // whole frame is taken. An exit payload under four bytes gives status 0; in a longer one the
  // first four count, so 0, 0, 1, 0, 9 gives 256.
  const Case cases[] = {
      {"empty output", bytes({0, 0, 0, 1, 3}), Kind::output, 0, 5},
      {"length 0", bytes({0, 0, 0, 0, 3, 'x'}), Kind::protocol_error, 0, 4},
      {"length 16 MiB + 1", bytes({0x01, 0, 0, 0x01, 3}), Kind::protocol_error, 0, 4},
      {"length 16 MiB", bytes({0x01, 0, 0, 0, 3}) + big, Kind::output, 0, 5 + big.size()},
      {"type 0", bytes({0, 0, 0, 2, 0, 'x'}), Kind::protocol_error, 0, 6},
      {"type 6", bytes({0, 0, 0, 2, 6, 'x'}), Kind::protocol_error, 0, 6},
      {"hello from the server", bytes({0, 0, 0, 1, 1}), Kind::protocol_error, 0, 5},
      {"input from the server", bytes({0, 0, 0, 2, 2, 'x'}), Kind::protocol_error, 0, 6},
      {"resize from the server", bytes({0, 0, 0, 9, 4, 0, 80, 0, 24, 0, 0, 0, 0}), Kind::protocol_error, 0, 13},
      {"exit, no payload", bytes({0, 0, 0, 1, 5}), Kind::exit, 0, 5},
      {"exit, 1 byte", bytes({0, 0, 0, 2, 5, 7}), Kind::exit, 0, 6},
      {"exit, 2 bytes", bytes({0, 0, 0, 3, 5, 0, 7}), Kind::exit, 0, 7},
      {"exit, 3 bytes", bytes({0, 0, 0, 4, 5, 0, 0, 7}), Kind::exit, 0, 8},
      {"exit 3", bytes({0, 0, 0, 5, 5, 0, 0, 0, 3}), Kind::exit, 3, 9},
      {"exit -1", bytes({0, 0, 0, 5, 5, 0xFF, 0xFF, 0xFF, 0xFF}), Kind::exit, -1, 9},
      {"exit, 5 bytes", bytes({0, 0, 0, 6, 5, 0, 0, 1, 0, 9}), Kind::exit, 256, 10},
      {"exit, 6 bytes", bytes({0, 0, 0, 7, 5, 0, 0, 0, 2, 9, 9}), Kind::exit, 2, 11},
      {"nothing", "", Kind::end, 0, 0},
      {"cut header", bytes({0, 0}), Kind::end, 0, 2},
      {"cut payload", bytes({0, 0, 0, 4, 3, 'a'}), Kind::end, 0, 6},
  };
  for (const auto& c : cases) {
    MemoryStream stream{c.stream};
    const ServerFrame frame = read_server_frame(stream.reader());
    EXPECT_EQ(frame.kind, c.kind) << c.name;
    EXPECT_EQ(frame.status, c.status) << c.name;
    EXPECT_EQ(stream.offset, c.consumed) << c.name;
  }
}

TEST(BridgeFrame, OutputPayloadIsHandedOverUnchanged) {
  std::string payload;
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<char>(i));
  // The first frame takes 4 + 1 + 256 = 261 bytes; reading one more or less would spoil the
  // second.
  MemoryStream stream{BridgeFrame::encode(BridgeFrameType::output, payload) +
                      BridgeFrame::encode(BridgeFrameType::exit, bytes({0, 0, 0, 9}))};
  const auto first = read_server_frame(stream.reader());
  EXPECT_EQ(first.kind, ServerFrame::Kind::output);
  EXPECT_EQ(first.payload, payload);
  const auto second = read_server_frame(stream.reader());
  EXPECT_EQ(second.kind, ServerFrame::Kind::exit);
  EXPECT_EQ(second.status, 9);
}

}  // namespace
}  // namespace qm::stream_bridges
