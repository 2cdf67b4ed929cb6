// The RFB client against the fake VNC server: handshake cases, the bytes the
// client sends, frames (Raw at the edges, DesktopSize, Bells, limits) and a
// connection that breaks in the middle of a message; the PNG encoder and the
// frame checks.
#include <array>

#include <gtest/gtest.h>

#include "computer_host/capture.h"
#include "computer_host/rfb/png.h"
#include "computer_host/rfb/vnc_connection.h"
#include "support/rfb_support.h"

namespace qm::computer {
namespace {

using test::decode_png;
using test::FakeRfbServer;

using Connected = std::variant<std::unique_ptr<VncConnection>, std::string>;

// Gives "" for a connection that succeeded, so one comparison with the expected text covers both
// success and failure.
std::string connect_error(const Connected& c) { return c.index() == 1 ? std::get<1>(c) : std::string(); }

// Expected both when only type 2 is offered and no password was given, and when only type 30 is
// offered with a password.
constexpr const char* kArdText =
    "VNC needs password authentication (Apple Remote Desktop authentication is not supported; use Cua on macOS)";
constexpr const char* kSizeText = "VNC display must be between 1×1 and 4096×2160";

TEST(RfbHandshake, Cases) {
  struct Case {
    const char* label;
    // Holds just the settings that differ for the case; the fake server falls back to its defaults
    // for the others.
    Json script;
    std::string password;
    std::string error;       // of connect_vnc; "" for success
    std::string answer;      // the 12 version bytes the client sends back
    int chosen_security;     // 3.8: the byte the client chose; -1 when none is sent
  };
  // In 3.3 the server dictates the security type, so the client sends no choice and
  // chosen_security is -1. In 3.8 the client picks from the list: with a password it takes 2 out
  // of {1, 2}, without one it takes 1 out of {2, 1}, whatever the order. For version 4 even the
  // version reply is missing, so the expected answer is empty.
  const std::vector<Case> cases = {
      {"3.7 is answered as 3.8", {{"version", "RFB 003.007\n"}}, "", "", "RFB 003.008\n", 1},
      {"vendor 3.889", {{"version", "RFB 003.889\n"}}, "", "", "RFB 003.008\n", 1},
      {"3.3 None reads no result", {{"version", "RFB 003.003\n"}, {"security", 1}}, "", "", "RFB 003.003\n", -1},
      {"version 4", {{"version", "RFB 004.000\n"}}, "", "Unsupported VNC protocol", "", -1},
      {"3.3 VNC auth without password", {{"version", "RFB 003.003\n"}, {"security", 2}}, "",
       "VNC requires --password-file", "RFB 003.003\n", -1},
      {"3.3 account", {{"version", "RFB 003.003\n"}, {"security", 30}}, "x",
       "The VNC server asks for an account; use its VNC password instead", "RFB 003.003\n", -1},
      {"3.3 type 0", {{"version", "RFB 003.003\n"}, {"security", 0}}, "x",
       "Unsupported VNC authentication; enable standard VNC password authentication", "RFB 003.003\n", -1},
      {"3.3 VNC auth", {{"version", "RFB 003.003\n"}, {"security", 2}}, "secret", "", "RFB 003.003\n", -1},
      {"3.8 refused", {{"security", Json::array()}}, "", "VNC refused the connection", "RFB 003.008\n", -1},
      {"3.8 only type 2, no password", {{"security", {2}}}, "", kArdText, "RFB 003.008\n", -1},
      {"3.8 only ARD", {{"security", {30}}}, "pw", kArdText, "RFB 003.008\n", -1},
      {"3.8 1 and 2 with password", {{"security", {1, 2}}}, "pw", "", "RFB 003.008\n", 2},
      {"3.8 1 and 2 without password", {{"security", {2, 1}}}, "", "", "RFB 003.008\n", 1},
      {"3.8 None with failed result", {{"security", {1}}, {"result", 1}}, "", "VNC authentication failed",
       "RFB 003.008\n", 1},
      {"3.8 auth failed", {{"security", {2}}, {"result", 1}}, "pw", "VNC authentication failed", "RFB 003.008\n", 2},
      {"width 0", {{"width", 0}}, "", kSizeText, "RFB 003.008\n", 1},
      {"width 4097", {{"width", 4097}}, "", kSizeText, "RFB 003.008\n", 1},
      {"height 2161", {{"height", 2161}}, "", kSizeText, "RFB 003.008\n", 1},
      {"4096 x 2160", {{"width", 4096}, {"height", 2160}}, "", "", "RFB 003.008\n", 1},
      {"name at limit", {{"name_length", 65536}}, "", "", "RFB 003.008\n", 1},
      {"name over limit", {{"name_length", 65537}}, "", "VNC name exceeds limit", "RFB 003.008\n", 1},
  };
  // One server plays all scripts, one per connection. Script, connection and client_bytes index
  // therefore all follow the order of the cases, and each case must connect exactly once.
  Json scripts = Json::array();
  for (const auto& c : cases) scripts.push_back(c.script);
  FakeRfbServer server(scripts);
  ASSERT_NE(server.port(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    {
      // The inner block destroys the connection before the recorded bytes are fetched, so the
      // recording is of a finished client.
      auto conn = connect_vnc(server.port(), c.password);
      EXPECT_EQ(connect_error(conn), c.error);
    }
    const std::string sent = server.client_bytes(i);
    // If the client sent nothing, substr gives "" and matches the empty answer of the version 4
    // case.
    EXPECT_EQ(sent.substr(0, 12), c.answer);
    // The choice is the byte right after the 12 version bytes. The cast keeps the value from being
    // compared as a signed char.
    if (c.chosen_security >= 0) {
      ASSERT_GT(sent.size(), 12u);
      EXPECT_EQ(static_cast<uint8_t>(sent[12]), c.chosen_security);
    }
    if (c.error.empty()) {
      // ClientInit (shared), SetPixelFormat and SetEncodings end what the client said.
      const std::string tail(
          "\x01"
          "\x00\x00\x00\x00"
          "\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x00\x08\x10\x00\x00\x00"
          "\x02\x00\x00\x02\x00\x00\x00\x00\xff\xff\xff\x21",
          33);
      // The 33 bytes are 1 for ClientInit, 20 for SetPixelFormat and 12 for SetEncodings. The two
      // encodings announced are 0 (Raw) and 0xffffff21, which is -223 (DesktopSize). The length is
      // passed explicitly because the text contains zero bytes.
      ASSERT_GE(sent.size(), tail.size());
      EXPECT_EQ(sent.substr(sent.size() - tail.size()), tail);
    }
  }
}

TEST(RfbHandshake, UnreachablePortNamesIt) {
  // Kept outside the block so that the number outlives the server. Once the server is destroyed,
  // the port no longer has its listener.
  uint16_t port;
  {
    FakeRfbServer server(Json::array({Json{{"security", {1}}}}));
    port = server.port();
    connect_vnc(port, "");  // the server takes its one connection
    server.client_bytes();
  }
  const std::string error = connect_error(connect_vnc(port, ""));
  // Searching from position 0 makes this a prefix check. The system's own error text follows the
  // colon and is left open, but is printed on failure.
  EXPECT_EQ(error.rfind("Cannot reach loopback VNC port " + std::to_string(port) + ": ", 0), 0u) << error;
}

// The outer array of frames has one entry per frame request, and each entry is itself an array of
// the messages sent in answer to that request.
Json frame_script(Json frames, int width = 64, int height = 48) {
  return Json{{"width", width}, {"height", height}, {"frames", std::move(frames)}};
}

std::unique_ptr<VncConnection> connect_to(const FakeRfbServer& server) {
  auto c = connect_vnc(server.port(), "");
  EXPECT_EQ(connect_error(c), "");
  return c.index() == 0 ? std::get<0>(std::move(c)) : nullptr;
}

// Encoding 0 is Raw. With -223, DesktopSize, the width and height are the new screen size and no
// pixels follow.
Json rect(int x, int y, int w, int h, int encoding = 0) { return Json::array({x, y, w, h, encoding}); }
Json update(std::vector<Json> rects) { return Json{{"rects", rects}}; }

// One frame per case: what the server sends before and in its update, the
// error, and pixels of the image (x, y, red, green, blue).
TEST(RfbFrames, RectanglesMessagesAndLimits) {
  struct Case {
    const char* label;
    Json messages;
    std::string error;
    std::vector<std::array<int, 5>> pixels;
  };
  // One text covers both a rectangle that leaves the screen and an encoding the client does not
  // know.
  const std::string bounds = "Unsupported or out-of-bounds VNC rectangle";
  const Json full = update({rect(0, 0, 64, 48)});
  // The fake server paints each pixel with red = x, green = y and blue = 0x80, so a pixel shows
  // whether it landed in its place; 59,44 lies outside the rectangle and stays black. For x 65535
  // with width 2 the sum is 65537, which would wrap to 1 in 16 bits and look valid. A frame may
  // take 128 messages: 127 bells and the update fit, 128 bells use them up.
  const std::vector<Case> cases = {
      {"right and bottom edge", Json::array({update({rect(60, 44, 4, 4)})}), "",
       {{63, 47, 63, 47, 0x80}, {60, 44, 60, 44, 0x80}, {59, 44, 0, 0, 0}}},
      {"one pixel right of the edge", Json::array({update({rect(61, 44, 4, 4)})}), bounds, {}},
      {"one pixel below the edge", Json::array({update({rect(60, 45, 4, 4)})}), bounds, {}},
      {"x 65535 with width 2", Json::array({update({rect(65535, 0, 2, 1)})}), bounds, {}},
      {"other encoding", Json::array({update({rect(0, 0, 1, 1, 5)})}), bounds, {}},
      {"127 bells, then the update", Json::array({Json{{"bell", 127}}, full}), "", {{20, 10, 20, 10, 0x80}}},
      {"128 bells", Json::array({Json{{"bell", 128}}, full}), "VNC did not return a frame", {}},
      {"clipboard at limit", Json::array({Json{{"cut", 1048576}}, full}), "", {{1, 2, 1, 2, 0x80}}},
      {"clipboard over limit", Json::array({Json{{"cut", 1048577}}}), "VNC clipboard exceeds limit", {}},
      {"colour map entries", Json::array({Json{{"type", 1}}}), "Unexpected VNC server message", {}},
      {"4097 rectangles", Json::array({Json{{"rects", Json::array()}, {"count", 4097}}}), "Too many VNC rectangles",
       {}},
      {"DesktopSize to 4097", Json::array({update({rect(0, 0, 4097, 10, -223)})}), kSizeText, {}},
  };
  Json scripts = Json::array();
  // Wraps the case's messages as the answer to a single frame request, so a second request on the
  // same connection triggers nothing new from the script.
  for (const auto& c : cases) scripts.push_back(frame_script(Json::array({c.messages})));
  FakeRfbServer server(scripts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case needs a connection of its own, because an error usually ends it and the scripts
    // are handed out one per connection.
    auto conn = connect_to(server);
    ASSERT_TRUE(conn);
    std::string png;
    EXPECT_EQ(read_vnc_frame(*conn, &png).value_or(""), c.error);
    // Running out of messages is the one error in this table after which the connection stays
    // usable.
    if (c.error == "VNC did not return a frame") {
      // 128 whole messages leave the stream in line: the late update answers the next request.
      EXPECT_EQ(read_vnc_frame(*conn, &png), std::nullopt);
      continue;
    }
    if (!c.error.empty()) {
      // The stream no longer lines up with messages: the connection is done.
      EXPECT_EQ(read_vnc_frame(*conn, &png).value_or(""), kVncLostMessage);
      continue;
    }
    auto image = decode_png(png);
    ASSERT_TRUE(image);
    // The size must be right before pixels are read, since the offset below assumes rows of 64.
    ASSERT_EQ(image->width, 64u);
    ASSERT_EQ(image->height, 48u);
    for (const auto& [x, y, r, g, b] : c.pixels) {
      // Rows are stored top to bottom with three bytes per pixel. Pixel 63,47 starts at (47 × 64 +
      // 63) × 3 = 9213, the last three of 9216 bytes.
      const uint8_t* p = image->rgb.data() + (static_cast<size_t>(y) * 64 + x) * 3;
      EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{r, g, b})) << x << "," << y;
    }
  }
}

// DesktopSize alone, then an end in the middle of a frame.
TEST(RfbFrames, NewSizesAndBrokenConnections) {
  // The first connection answers three requests: a full picture at 64 × 48, a change to 100 × 30
  // without any pixels, and a full picture at the new size. The second connection closes instead
  // of answering.
  const Json frames = Json::array({Json::array({update({rect(0, 0, 64, 48)})}),
                                   Json::array({update({rect(0, 0, 100, 30, -223)})}),
                                   Json::array({update({rect(0, 0, 100, 30)})})});
  FakeRfbServer server(Json::array({frame_script(frames), frame_script(Json::array({Json::array({Json{{"close", true}}})}))}));
  auto conn = connect_to(server);
  ASSERT_TRUE(conn);
  std::string png;
  ASSERT_EQ(read_vnc_frame(*conn, &png), std::nullopt);
  // A size change on its own counts as a complete frame: the call succeeds and the PNG already has
  // the new size.
  ASSERT_EQ(read_vnc_frame(*conn, &png), std::nullopt);
  auto resized = decode_png(png);
  ASSERT_TRUE(resized);
  EXPECT_EQ(resized->width, 100u);
  EXPECT_EQ(resized->height, 30u);
  // The framebuffer holds four bytes per pixel, here 12000, and must have been resized along with
  // the screen.
  EXPECT_EQ(conn->framebuffer.size(), 100u * 30 * 4);
  ASSERT_EQ(read_vnc_frame(*conn, &png), std::nullopt);
  auto image = decode_png(png);
  ASSERT_TRUE(image);
  // Red of the last pixel, x 99 and y 29. It equals x only if the rows were laid out with the new
  // width of 100.
  EXPECT_EQ(image->rgb[(29 * 100 + 99) * 3], 99);

  conn.reset();
  // Each request asks for the whole screen at the size known then, never incremental.
  const std::string sent = server.client_bytes(0);
  // Three requests of 10 bytes end the recording. The second still asks for 64 × 48 (0x40, 0x30),
  // because the new size arrives only in its answer; the third asks for 100 × 30 (0x64, 0x1e). The
  // second byte of each is the incremental flag, zero here.
  const std::string requests = sent.substr(sent.size() - 30);
  EXPECT_EQ(requests, std::string("\x03\x00\x00\x00\x00\x00\x00\x40\x00\x30"
                                  "\x03\x00\x00\x00\x00\x00\x00\x40\x00\x30"
                                  "\x03\x00\x00\x00\x00\x00\x00\x64\x00\x1e",
                                  30));

  auto closing = connect_to(server);
  ASSERT_TRUE(closing);
  auto first = read_vnc_frame(*closing, &png);
  // Must stop the test when there is no error, since the next line dereferences it.
  ASSERT_TRUE(first);
  // The call that meets the end reports its own error, and the call after it gets the fixed lost
  // message.
  EXPECT_NE(*first, kVncLostMessage);
  EXPECT_EQ(read_vnc_frame(*closing, &png).value_or(""), kVncLostMessage);
}

TEST(RfbSizes, DisplaySizeAndPasswordFile) {
  // Each limit is tried at its last valid value and one step past it, for width and height
  // separately.
  for (auto [w, h, ok] : {std::tuple{1, 1, true}, {4096, 2160, true}, {0, 1, false}, {4097, 1, false},
                          {1, 2161, false}, {1, 0, false}}) {
    auto r = check_vnc_display_size(w, h);
    EXPECT_EQ(r.index() == 0, ok) << w << "x" << h;
    // On success the result is the framebuffer size in bytes: 4096 × 4 × 2160 = 35389440. The
    // 64-bit cast comes first so that the product is not computed in int.
    if (ok) EXPECT_EQ(std::get<0>(r), uint64_t(w) * 4 * h);
  }
  // The outside check of the password-file format: TigerVNC's own vncpasswd.
  test::TempDir dir;
  // Single quotes keep the shell from expanding the special characters in the password. With -f,
  // vncpasswd reads it from standard input and writes the file contents to standard output.
  const std::string script = "printf '%s\\n' 'Ab3$xy!~' | vncpasswd -f > " + dir.file("ref");
  // Without the tool on the PATH there is no reference to compare with, so the test stops here.
  ASSERT_EQ(std::system(script.c_str()), 0);
  EXPECT_EQ(vnc_password_file_bytes("Ab3$xy!~"), test::slurp(dir.file("ref")));
}

TEST(FramePng, EncoderAndChecks) {
  std::string png;
  // Six pixels of three bytes, all black except the first, which becomes pure red. A swap of
  // channels or rows would move that one byte.
  std::string rgb(3 * 2 * 3, '\0');
  rgb[0] = '\xff';
  ASSERT_EQ(encode_frame_png(3, 2, rgb, &png), std::nullopt);
  auto image = decode_png(png);
  ASSERT_TRUE(image);
  // 3 × 2, bit depth 8, truecolour, compression 0, filter 0, no interlace.
  EXPECT_EQ(image->ihdr, std::string("\0\0\0\x03\0\0\0\x02\x08\x02\0\0\0", 13));
  EXPECT_EQ(image->rgb, std::vector<uint8_t>(rgb.begin(), rgb.end()));
  // Only IHDR, IDAT and IEND.
  for (const char* chunk : {"tEXt", "sRGB", "gAMA", "pHYs"}) EXPECT_EQ(png.find(chunk), std::string::npos);
  // One byte short of width × height × 3, 17 instead of 18, is refused rather than padded.
  EXPECT_TRUE(encode_frame_png(3, 2, rgb.substr(1), &png).has_value());

  uint32_t w = 0, h = 0;
  // Encoded again so that the checks below start from a whole PNG, whatever the refused call left
  // in the string.
  ASSERT_EQ(encode_frame_png(3, 2, rgb, &png), std::nullopt);
  EXPECT_EQ(check_frame_png(png, &w, &h), std::nullopt);
  EXPECT_EQ(w, 3u);
  EXPECT_EQ(h, 2u);
  // Writes a new size into a copy of the header, most significant byte first: width at bytes 16 to
  // 19, height at 20 to 23. For 8193 these are 00 00 20 01. The pixels and the chunk's checksum
  // stay those of 3 × 2, and 8192 × 8192 is still accepted, so the check goes by the header
  // fields.
  auto with_size = [&](uint32_t width, uint32_t height) {
    std::string p = png;
    for (int i = 0; i < 4; ++i) {
      p[16 + i] = static_cast<char>(width >> (24 - 8 * i));
      p[20 + i] = static_cast<char>(height >> (24 - 8 * i));
    }
    return p;
  };
  std::string oversized = png;
  // The start is still a valid PNG, so only the length, one byte over the limit, can be the reason
  // for the refusal.
  oversized.resize(kMaxFramePngBytes + 1, '\0');
  const std::string invalid = "Driver returned an invalid or oversized PNG";
  const std::string dims = "Screenshot dimensions exceed limits";
  // 23 bytes end one short of the height field, and the 40 x's are long enough but have no PNG
  // signature.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {png.substr(0, 23), invalid},  {oversized, invalid},     {std::string(40, 'x'), invalid},
      {with_size(8193, 10), dims},   {with_size(0, 10), dims}, {with_size(8192, 8192), ""},
  };
  for (const auto& [bytes, error] : cases) EXPECT_EQ(check_frame_png(bytes, &w, &h).value_or(""), error);
}

}  // namespace
}  // namespace qm::computer
