// Input on a VNC screen against the fake VNC server, which records every
// byte the client sends: the events of each action in wire order, the
// refusals that send nothing, the keys released after a failed press, and a
// server that goes away in the middle of typing.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "computer_host/rfb/input.h"
#include "computer_host/rfb/vnc_connection.h"
#include "support/rfb_support.h"

namespace qm::computer {
namespace {

using test::FakeRfbServer;

// The messages between frame requests: one group per action.
std::vector<std::vector<std::string>> groups(const std::vector<std::string>& messages) {
  // Starts with one empty group, so the result has one group more than there are "f" messages. Two
  // frame requests in a row leave an empty group between them, which is how an action that sent
  // nothing shows up. The last group holds whatever followed the final "f".
  std::vector<std::vector<std::string>> out(1);
  for (const auto& m : messages) {
    if (m == "f") {
      out.emplace_back();
    } else {
      out.back().push_back(m);
    }
  }
  return out;
}

// A failed connect is reported here with its text, but EXPECT does not stop the test. Callers
// therefore have to assert that the returned pointer is not null before they use it.
std::unique_ptr<VncConnection> connect_to(const FakeRfbServer& server) {
  auto c = connect_vnc(server.port(), "");
  EXPECT_EQ(c.index(), 0u) << (c.index() == 1 ? std::get<1>(c) : "");
  return c.index() == 0 ? std::get<0>(std::move(c)) : nullptr;
}

std::string result_text(const std::variant<Json, std::string>& r) {
  return r.index() == 1 ? std::get<1>(r) : dump_json(std::get<0>(r));
}

std::vector<std::string> repeat(std::vector<std::string> pattern, int times) {
  std::vector<std::string> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), pattern.begin(), pattern.end());
  return out;
}

TEST(RfbInput, EventsOfEachActionInWireOrder) {
  // An event reads as a sign and a hexadecimal keysym, "k+74" for a press and "k-74" for its
  // release, or as a button mask and a position: "p4@63,47" holds button bit 4 down at x 63, y 47,
  // and "p0" means no button is held.
  struct Case {
    const char* label;
    Json action;
    std::string result;  // "" for {"ok":true}
    std::vector<std::string> events;
  };
  const std::string outside = "Pointer is outside the last screenshot";
  // In "drag backwards" the press is at the start, followed by ten moves whose offsets are cut
  // toward zero: step 1 of x is 20 - 17*1/10 = 19, step 4 is 20 - 68/10 = 14, step 10 is 3. The
  // release repeats the end point. The euro sign, U+20AC, becomes keysym 0x01000000 + 0x20AC,
  // written 10020ac.
  const std::vector<Case> cases = {
      {"hotkey", {{"type", "hotkey"}, {"keys", {"ctrl", "shift", "t"}}}, "",
       {"k+ffe3", "k+ffe1", "k+74", "k-74", "k-ffe1", "k-ffe3"}},
      {"no keys", {{"type", "hotkey"}, {"keys", Json::array()}}, "", {}},
      {"key in capitals", {{"type", "key"}, {"key", "ENTER"}}, "", {"k+ff0d", "k-ff0d"}},
      {"one character keeps its case", {{"type", "key"}, {"key", "A"}}, "", {"k+41", "k-41"}},
      {"tab, line feed, carriage return",
       {{"type", "type"}, {"text", "a\tb\n\r"}},
       "",
       {"k+61", "k-61", "k+ff09", "k-ff09", "k+62", "k-62", "k+ff0d", "k-ff0d", "k+d", "k-d"}},
      {"accents and the euro sign", {{"type", "type"}, {"text", "é€"}}, "", {"k+e9", "k-e9", "k+10020ac", "k-10020ac"}},
      {"scroll 500 is 50 clicks", {{"type", "scroll"}, {"x", 3}, {"y", 4}, {"direction", "up"}, {"amount", 500}}, "",
       repeat({"p8@3,4", "p0@3,4"}, 50)},
      {"scroll 0 sends nothing", {{"type", "scroll"}, {"x", 3}, {"y", 4}, {"amount", 0}}, "", {}},
      {"scroll defaults: down, 3", {{"type", "scroll"}, {"x", 3}, {"y", 4}, {"amount", "x"}}, "",
       repeat({"p16@3,4", "p0@3,4"}, 3)},
      {"scroll right", {{"type", "scroll"}, {"x", 0}, {"y", 0}, {"direction", "right"}, {"amount", 1}}, "",
       {"p64@0,0", "p0@0,0"}},
      {"double right click", {{"type", "click"}, {"x", 63}, {"y", 47}, {"button", "right"}, {"count", 2}}, "",
       {"p4@63,47", "p0@63,47", "p4@63,47", "p0@63,47"}},
      {"count as a string is 1", {{"type", "click"}, {"x", 1}, {"y", 2}, {"button", "middle"}, {"count", "3"}}, "",
       {"p2@1,2", "p0@1,2"}},
      {"move", {{"type", "move"}, {"x", 5}, {"y", 6}}, "", {"p0@5,6"}},
      {"drag backwards", {{"type", "drag"}, {"from_x", 20}, {"from_y", 10}, {"to_x", 3}, {"to_y", 0}}, "",
       {"p1@20,10", "p1@19,9", "p1@17,8", "p1@15,7", "p1@14,6", "p1@12,5", "p1@10,4", "p1@9,3", "p1@7,2", "p1@5,1",
        "p1@3,0", "p0@3,0"}},
      // Refusals send nothing.
      {"click at x = width", {{"type", "click"}, {"x", 64}, {"y", 0}}, outside, {}},
      {"nine keys", {{"type", "hotkey"}, {"keys", std::vector<std::string>(9, "a")}}, "Too many simultaneous keys", {}},
      {"second key unknown", {{"type", "hotkey"}, {"keys", {"ctrl", "F13"}}}, "Unsupported key: F13", {}},
      {"keys not strings", {{"type", "hotkey"}, {"keys", {"a", 1}}}, "hotkey needs keys array", {}},
      {"key missing", {{"type", "key"}}, "key needs key", {}},
      {"text missing", {{"type", "type"}, {"text", 5}}, "type needs text", {}},
      {"text over 64 KiB", {{"type", "type"}, {"text", std::string(65537, 'a')}}, "Text exceeds 64 KiB", {}},
      {"invalid button", {{"type", "click"}, {"x", 1}, {"y", 1}, {"button", "back"}}, "Invalid button", {}},
      {"count 4", {{"type", "click"}, {"x", 1}, {"y", 1}, {"count", 4}}, "click count must be 1, 2, or 3", {}},
      {"count 0", {{"type", "click"}, {"x", 1}, {"y", 1}, {"count", 0}}, "click count must be 1, 2, or 3", {}},
      {"invalid direction", {{"type", "scroll"}, {"x", 1}, {"y", 1}, {"direction", "in"}}, "Invalid scroll direction",
       {}},
      {"drag ends outside", {{"type", "drag"}, {"from_x", 1}, {"from_y", 1}, {"to_x", 1}, {"to_y", 48}},
       "Drag ends outside screenshot", {}},
      {"drag starts outside", {{"type", "drag"}, {"from_x", 64}, {"from_y", 1}, {"to_x", 1}, {"to_y", 1}}, outside, {}},
      {"x 65536", {{"type", "move"}, {"x", 65536}, {"y", 1}}, "Action needs nonnegative x", {}},
      {"negative y", {{"type", "move"}, {"x", 1}, {"y", -1}}, "Action needs nonnegative y", {}},
      {"fractional x", {{"type", "move"}, {"x", 1.5}, {"y", 1}}, "Action needs nonnegative x", {}},
      {"to_y as text", {{"type", "drag"}, {"from_x", 1}, {"from_y", 1}, {"to_x", 1}, {"to_y", "2"}},
       "Action needs nonnegative to_y", {}},
      {"no type", {{"x", 1}}, "Action needs type", {}},
      {"unknown type", {{"type", "wiggle"}}, "Unsupported action", {}},
  };
  // On a 64 × 48 screen the last valid position is 63,47. That makes x 64 and y 48 in the cases
  // the first refused values.
  FakeRfbServer server(Json::array({Json{{"width", 64}, {"height", 48}}}));
  auto conn = connect_to(server);
  ASSERT_TRUE(conn);
  // All cases share one connection, so a refusal must also leave it usable for the action after
  // it.
  for (const auto& c : cases) {
    EXPECT_EQ(result_text(deliver_vnc_action(*conn, c.action)), c.result.empty() ? "{\"ok\":true}" : c.result)
        << c.label;
    // A frame request marks where the next action's events begin.
    ASSERT_EQ(read_vnc_framebuffer(*conn), std::nullopt) << c.label;
  }
  // Closes the client before its bytes are read, so nothing more can be added to the recording
  // while it is compared.
  conn.reset();
  const auto sent = groups(test::rfb_client_messages(server.client_bytes()));
  // One "f" per case gives one group per case plus the trailing one. This must stop the test on a
  // mismatch, because the loop below indexes sent by case number.
  ASSERT_EQ(sent.size(), cases.size() + 1);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(sent[i], cases[i].events) << cases[i].label;
}

TEST(RfbInput, KeyNames) {
  const std::vector<std::pair<std::string, uint32_t>> known = {
      {"Return", 0xFF0D}, {"tab", 0xFF09},  {"Esc", 0xFF1B},    {"BackSpace", 0xFF08}, {"delete", 0xFFFF},
      {"PageUp", 0xFF55}, {"end", 0xFF57},  {"Control", 0xFFE3}, {"option", 0xFFE9},   {"CMD", 0xFFEB},
      {"space", 0x20},    {"a", 0x61},      {"Z", 0x5A},        {"é", 0xE9},           {"€", 0x010020AC},
  };
  // Names match in different letter cases ("tab", "CMD"), while a single character stands for
  // itself, so "a" and "Z" give 0x61 and 0x5A.
  for (const auto& [name, keysym] : known) {
    auto r = keysym_for_key_name(name);
    ASSERT_EQ(r.index(), 0u) << name;
    EXPECT_EQ(std::get<0>(r), keysym) << name;
  }
  // Length counts in characters, not bytes: "é" alone is two bytes in UTF-8 and is accepted above,
  // but "é€" is two characters and is refused. An accepted name would make std::get<1> throw,
  // which also fails the test.
  for (const char* name : {"", "F13", "ab", "é€"}) {
    EXPECT_EQ(std::get<1>(keysym_for_key_name(name)), std::string("Unsupported key: ") + name);
  }
}

// A press that fails still releases every key of the list, in reverse, and
// its own failure is the answer; a server that closes while text is being
// typed breaks the connection for every later use.
TEST(RfbInput, FailedPressReleasesAndLostServer) {
  // Scripts are used in the order of the connections: the first connection gets the plain one, the
  // second gets the one that closes early.
  FakeRfbServer server(Json::array({Json::object(), Json{{"close_after", 100}}}));
  auto conn = connect_to(server);
  ASSERT_TRUE(conn);
  const std::vector<uint32_t> keys = {0xFFE3, 0xFFE1, 0x74};
  int downs = 0;
  // Only calls that reach the last line go on the wire. Press 1 (ffe3) is sent, press 2 (ffe1) is
  // refused and ends the pressing, so 74 is never pressed. The releases then run 74, ffe1, ffe3,
  // and the middle one fails without stopping the rest. The recording is k+ffe3, k-74, k-ffe3.
  auto failure = press_vnc_keys(keys, [&](uint32_t keysym, bool down) -> std::optional<std::string> {
    if (down && ++downs == 2) return std::string("refused");
    if (keysym == 0xFFE1) return std::string("release failed");  // ignored
    return send_vnc_key_event(conn->socket.get(), keysym, down);
  });
  // The answer is the failure of the press, not the later "release failed".
  EXPECT_EQ(failure.value_or(""), "refused");
  conn.reset();
  EXPECT_EQ(test::rfb_client_messages(server.client_bytes(0)), (std::vector<std::string>{"k+ffe3", "k-74", "k-ffe3"}));

  auto closing = connect_to(server);
  ASSERT_TRUE(closing);
  // A small send buffer, so the text cannot all sit in the kernel before the server closes.
  const int small = 4096;
  ASSERT_EQ(::setsockopt(closing->socket.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // This text is exactly at the 64 KiB limit, so it is not refused up front. At two key events of
  // 8 bytes per character it comes to 65536 × 16 = 1 MiB, far more than the 4096-byte send buffer
  // asked for.
  auto typed = deliver_vnc_action(*closing, Json{{"type", "type"}, {"text", std::string(65536, 'x')}});
  ASSERT_EQ(typed.index(), 1u);
  // The action during which the connection breaks reports its own error. The fixed lost message is
  // kept for uses after that, as the next checks show for both an action and a frame request.
  EXPECT_NE(std::get<1>(typed), kVncLostMessage);
  EXPECT_TRUE(closing->broken);
  EXPECT_EQ(result_text(deliver_vnc_action(*closing, Json{{"type", "move"}, {"x", 1}, {"y", 1}})), kVncLostMessage);
  EXPECT_EQ(read_vnc_framebuffer(*closing).value_or(""), kVncLostMessage);
  closing.reset();
  const auto sent = test::rfb_client_messages(server.client_bytes(1));
  // Stops here if fewer messages arrived, since index 99 is read below.
  ASSERT_GE(sent.size(), 100u);
  EXPECT_EQ(sent[0], "k+78");
  // Presses and releases alternate from index 0, so the odd index 99 is the release of the 50th
  // character.
  EXPECT_EQ(sent[99], "k-78");
}

}  // namespace
}  // namespace qm::computer
