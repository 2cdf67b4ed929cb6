#include "main/terminal_output_frame.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <iterator>
#include <limits>
#include <memory>
#include <vector>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "main/notifications.h"
#include "wire/frame.h"
#include "wire/rpc.h"

namespace qm {
namespace {

// What the general writer makes of the same notification, as a frame.
std::string general_frame(const std::string& terminal_id, uint64_t sequence, std::string_view bytes) {
  return framed_bytes(write_rpc_message("terminal/output", terminal_output_params(terminal_id, sequence, bytes)));
}

// The payload of a frame, read back through the frame reader.
std::string read_back(const std::string& frame) {
  int p[2];
  if (::pipe(p) != 0) return "";
  std::string payload;
  std::thread writer([&] {
    write_all(p[1], frame);
    ::close(p[1]);
  });
  auto read = read_frame(p[0]);
  writer.join();
  ::close(p[0]);
  if (auto* text = std::get_if<std::string>(&read)) payload = *text;
  return payload;
}

TEST(TerminalOutputFrame, IsExactlyTheFrameOfTheGeneralWriter) {
  std::string every_value;
  for (int i = 0; i < 256; ++i) every_value.push_back(static_cast<char>(i));
  std::string large(65536, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 131) >> 3);
  const std::string uuid = "0d3c2a59-6f9e-4c8e-9b1a-2f4c6d8e0a1b";
  struct Case {
    const char* name;
    std::string terminal_id;
    uint64_t sequence;
    std::string bytes;
  } cases[] = {
      {"empty chunk", uuid, 1, ""},
      {"one byte", uuid, 2, "a"},
      {"two bytes (one padding character)", uuid, 3, "ab"},
      {"bytes of every value", uuid, 10, every_value},
      {"64 KiB", uuid, 12345, large},
      {"largest chunk, largest sequence", uuid, std::numeric_limits<uint64_t>::max(), std::string(73727, '\xff')},
      {"sequence 0", uuid, 0, "x"},
      {"an id that needs escaping", "a\"b\\c\n\x01\xc3\xa9\xff", 7, "line\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string frame = terminal_output_frame(c.terminal_id, c.sequence, c.bytes);
    ASSERT_EQ(frame, general_frame(c.terminal_id, c.sequence, c.bytes));
    // And it reads back as a frame that parses to the notification.
    auto parsed = parse_json_strict(read_back(frame));
    ASSERT_TRUE(parsed);
    EXPECT_EQ((*parsed)["method"], "terminal/output");
    EXPECT_EQ((*parsed)["params"]["sequence"], c.sequence);
    EXPECT_EQ(decode_base64((*parsed)["params"]["data"].get<std::string>()), c.bytes);
  }
}

TEST(TerminalOutputFrame, SharedFramesAreExactAndNotWrittenAgainWhileHeld) {
  const std::string uuid = "0d3c2a59-6f9e-4c8e-9b1a-2f4c6d8e0a1b";
  // Frames longer and shorter than the one whose buffer they may get, some
  // held (by one holder or by two, as by two queues, one of which lets go
  // soon) while later frames are written.
  struct Step {
    size_t bytes;
    int holders;
  } steps[] = {{73727, 1}, {65536, 0}, {70001, 0}, {12000, 0}, {73727, 2}, {30000, 0}, {73000, 1}, {20000, 0},
               {65537, 0}, {73726, 2}, {100, 0}, {65535, 0}, {73727, 0}, {73727, 0}, {66000, 1}, {70000, 0}};
  struct Held {
    std::shared_ptr<const std::string> frame;
    std::string bytes;
  };
  std::vector<Held> held;
  std::vector<std::shared_ptr<const std::string>> let_go_later;
  for (size_t i = 0; i < std::size(steps); ++i) {
    std::string bytes(steps[i].bytes, '\0');
    for (size_t j = 0; j < bytes.size(); ++j) bytes[j] = static_cast<char>(j * 7 + i * 31);
    auto frame = shared_terminal_output_frame(uuid, i + 1, bytes);
    // Compared whole, not printed: a frame is some 100 KiB.
    ASSERT_TRUE(*frame == terminal_output_frame(uuid, i + 1, bytes)) << "step " << i;
    if (steps[i].holders > 0) held.push_back({frame, *frame});
    if (steps[i].holders > 1) let_go_later.push_back(frame);
    if (i % 3 == 2) let_go_later.clear();
  }
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(*held[i].frame == held[i].bytes) << "held frame " << i;
}

}  // namespace
}  // namespace qm
