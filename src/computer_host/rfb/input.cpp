/*
 * Turns JSON actions into RFB client messages and writes them to a VNC connection.
 * deliver_vnc_action picks a handler by the action's type; the handler checks the fields, builds
 * key or pointer events and sends them. Clicks, moves, typing and scrolling gather their events
 * for a single write, while keys and drags go out event by event, to allow releases after a failed
 * press and pauses between steps. Pointer positions are checked against the connection's width and
 * height. A failed write marks the connection broken, and later actions on it are refused.
 */
#include "computer_host/rfb/input.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace qm::computer {

namespace {

constexpr size_t kMaxTypedBytes = 65536;
constexpr size_t kMaxHotkeys = 8;
constexpr uint64_t kMaxScrollClicks = 50;
constexpr uint64_t kDefaultScrollClicks = 3;
constexpr int kDragSteps = 10;
constexpr auto kDragPause = std::chrono::milliseconds(15);

constexpr uint8_t kLeftButton = 1;

struct NamedKey {
  const char* name;
  uint32_t keysym;
};

// The values are X11 keysyms, which RFB key events carry. Names have to be in lower case, because
// keysym_for_key_name lowers its input before comparing. Several names may share a keysym: meta,
// super and cmd all send 0xFFEB.
constexpr NamedKey kNamedKeys[] = {
    {"enter", 0xFF0D},    {"return", 0xFF0D},   {"tab", 0xFF09},    {"escape", 0xFF1B}, {"esc", 0xFF1B},
    {"backspace", 0xFF08}, {"delete", 0xFFFF},  {"left", 0xFF51},   {"up", 0xFF52},     {"right", 0xFF53},
    {"down", 0xFF54},     {"home", 0xFF50},     {"end", 0xFF57},    {"pageup", 0xFF55}, {"pagedown", 0xFF56},
    {"shift", 0xFFE1},    {"ctrl", 0xFFE3},     {"control", 0xFFE3}, {"alt", 0xFFE9},   {"option", 0xFFE9},
    {"meta", 0xFFEB},     {"super", 0xFFEB},    {"cmd", 0xFFEB},    {"space", 0x0020},
};

// The next code point of UTF-8 `text` from `*pos`; a byte that starts no
// valid sequence stands for itself.
char32_t next_code_point(std::string_view text, size_t* pos) {
  const auto lead = static_cast<unsigned char>(text[*pos]);
  // The high bits of the lead byte give the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3
  // and 11110xxx is 4. A length of 0 marks a continuation byte or a byte that cannot lead.
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A sequence cut off by the end of the text is treated the same way. Failures advance by one
  // byte, so callers that loop make progress and pick up again at the next valid character.
  if (length == 0 || *pos + length > text.size()) {
    *pos += 1;
    return lead;
  }
  // The mask keeps the payload bits of the lead, 0x1F for length 2. The bytes C3 A9 give 0x03, and
  // then (0x03 << 6) | 0x29 = 0xE9.
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[*pos + i]);
    if ((b & 0xC0) != 0x80) {
      *pos += 1;
      return lead;
    }
    c = (c << 6) | (b & 0x3F);
  }
  *pos += length;
  return c;
}

// X11 uses Latin-1 code points as keysyms directly and puts other Unicode characters at an offset:
// U+00E9 stays 0xE9, and U+20AC becomes 0x010020AC.
uint32_t keysym_for_code_point(char32_t c) { return c < 0x100 ? c : 0x01000000u + c; }

void append_key_event(std::string& out, uint32_t keysym, bool down) {
  // An RFB KeyEvent is the type 4, the down flag, two bytes of padding and the keysym with its
  // high byte first.
  const char message[8] = {4,
                           static_cast<char>(down ? 1 : 0),
                           0,
                           0,
                           static_cast<char>(keysym >> 24),
                           static_cast<char>(keysym >> 16),
                           static_cast<char>(keysym >> 8),
                           static_cast<char>(keysym)};
  out.append(message, sizeof message);
}

void append_pointer_event(std::string& out, uint16_t x, uint16_t y, uint8_t mask) {
  // An RFB PointerEvent is the type 5, the mask of buttons held, then x and y with the high byte
  // first: x = 300 is sent as 1, 44.
  const char message[6] = {5,
                           static_cast<char>(mask),
                           static_cast<char>(x >> 8),
                           static_cast<char>(x),
                           static_cast<char>(y >> 8),
                           static_cast<char>(y)};
  out.append(message, sizeof message);
}

bool inside(const VncConnection& conn, uint16_t x, uint16_t y) { return x < conn.width && y < conn.height; }

constexpr const char* kOutside = "Pointer is outside the last screenshot";

// A JSON integer that is not negative (whatever way it was stored).
std::optional<uint64_t> non_negative_integer(const Json* v) {
  if (!v) return std::nullopt;
  // The JSON parser stores 5 as unsigned, while a value assigned from a C++ int is signed, so both
  // forms are tested. 5.0 is a float and gives nullopt.
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return static_cast<uint64_t>(v->get<int64_t>());
  return std::nullopt;
}

using Outcome = std::variant<Json, std::string>;

Outcome ok() { return Json{{"ok", true}}; }

// Sends the events of one action in one write; a failed write breaks the stream.
Outcome send_events(VncConnection& conn, const std::string& events) {
  if (events.empty()) return ok();
  if (auto e = send_vnc_bytes(conn.socket.get(), events)) {
    // Part of a message may already have gone out, and the server would then read the next one
    // from the wrong offset, so the stream cannot be used again.
    conn.broken = true;
    return *e;
  }
  return ok();
}

// Coordinates x and y of `action` (not yet checked against the display).
std::optional<std::string> read_point(const Json& action, uint16_t* x, uint16_t* y) {
  auto rx = read_action_coordinate(action, "x");
  if (auto* e = std::get_if<std::string>(&rx)) return *e;
  auto ry = read_action_coordinate(action, "y");
  if (auto* e = std::get_if<std::string>(&ry)) return *e;
  *x = std::get<uint16_t>(rx);
  *y = std::get<uint16_t>(ry);
  return std::nullopt;
}

// `times` presses of `mask` at (x, y), each followed by a release; none
// sends nothing (and so cannot miss the display).
Outcome send_presses(VncConnection& conn, uint16_t x, uint16_t y, uint8_t mask, uint64_t times) {
  if (times == 0) return ok();
  if (!inside(conn, x, y)) return std::string(kOutside);
  std::string events;
  // The release after each press is what keeps repeats apart: two clicks are press, release,
  // press, release, 24 bytes in all.
  for (uint64_t i = 0; i < times; ++i) {
    append_pointer_event(events, x, y, mask);
    append_pointer_event(events, x, y, 0);
  }
  return send_events(conn, events);
}

struct NamedMask {
  const char* name;
  uint8_t mask;
};
constexpr NamedMask kButtonMasks[] = {{"left", 1}, {"middle", 2}, {"right", 4}};
// RFB carries wheel steps as presses of further buttons, one press and release per step, which is
// why deliver_scroll can share send_presses with clicks.
constexpr NamedMask kWheelMasks[] = {{"up", 8}, {"down", 16}, {"left", 32}, {"right", 64}};

// The mask named by `field` (`fallback` when absent), or nullopt for any other value.
template <size_t N>
std::optional<uint8_t> named_mask(const Json& action, std::string_view field, const NamedMask (&masks)[N],
                                  uint8_t fallback) {
  const Json* v = json_member(action, field);
  if (!v) return fallback;
  for (const auto& m : masks) {
    if (v->is_string() && v->get_ref<const std::string&>() == m.name) return m.mask;
  }
  return std::nullopt;
}

Outcome deliver_click(VncConnection& conn, const Json& action) {
  uint16_t x = 0, y = 0;
  if (auto e = read_point(action, &x, &y)) return *e;
  const auto mask = named_mask(action, "button", kButtonMasks, 1);
  if (!mask) return std::string("Invalid button");
  // A count that is absent or not a nonnegative integer falls back to 1; 0 and 4 reach the range
  // check and are refused.
  const uint64_t count = non_negative_integer(json_member(action, "count")).value_or(1);
  if (count < 1 || count > 3) return std::string("click count must be 1, 2, or 3");
  return send_presses(conn, x, y, *mask, count);
}

Outcome deliver_move(VncConnection& conn, const Json& action) {
  uint16_t x = 0, y = 0;
  if (auto e = read_point(action, &x, &y)) return *e;
  if (!inside(conn, x, y)) return std::string(kOutside);
  std::string events;
  append_pointer_event(events, x, y, 0);
  return send_events(conn, events);
}

Outcome deliver_type(VncConnection& conn, const Json& action) {
  const Json* text = json_member(action, "text");
  if (!text || !text->is_string()) return std::string("type needs text");
  const std::string& s = text->get_ref<const std::string&>();
  // The limit counts bytes, not characters: 65536 bytes hold 32768 two-byte characters.
  if (s.size() > kMaxTypedBytes) return std::string("Text exceeds 64 KiB");
  std::string events;
  // A byte yields at most one code point, and that takes two 8-byte events, so this reservation is
  // an upper bound: 1 MiB for the longest text.
  events.reserve(s.size() * 16);
  for (size_t pos = 0; pos < s.size();) {
    const uint32_t keysym = keysym_for_text_char(next_code_point(s, &pos));
    append_key_event(events, keysym, true);
    append_key_event(events, keysym, false);
  }
  return send_events(conn, events);
}

Outcome deliver_keys(VncConnection& conn, const std::vector<std::string>& names) {
  if (names.size() > kMaxHotkeys) return std::string("Too many simultaneous keys");
  std::vector<uint32_t> keysyms;
  keysyms.reserve(names.size());
  // Every name is resolved before the first event goes out, so an unknown name cannot leave
  // earlier keys held down.
  for (const auto& name : names) {
    auto keysym = keysym_for_key_name(name);
    if (auto* e = std::get_if<std::string>(&keysym)) return *e;
    keysyms.push_back(std::get<uint32_t>(keysym));
  }
  bool failed = false;
  // The lambda notes a failed write because send_vnc_key_event sees just the socket and cannot
  // mark the connection itself.
  auto failure = press_vnc_keys(keysyms, [&](uint32_t keysym, bool down) {
    auto e = send_vnc_key_event(conn.socket.get(), keysym, down);
    failed = failed || e.has_value();
    return e;
  });
  if (failed) conn.broken = true;
  if (failure) return *failure;
  return ok();
}

Outcome deliver_scroll(VncConnection& conn, const Json& action) {
  uint16_t x = 0, y = 0;
  if (auto e = read_point(action, &x, &y)) return *e;
  const auto mask = named_mask(action, "direction", kWheelMasks, 16);
  if (!mask) return std::string("Invalid scroll direction");
  // Large amounts are capped, not refused: 80 becomes 50. An absent amount gives 3, and 0 sends
  // nothing and still succeeds.
  const uint64_t amount =
      std::min(non_negative_integer(json_member(action, "amount")).value_or(kDefaultScrollClicks), kMaxScrollClicks);
  return send_presses(conn, x, y, *mask, amount);
}

Outcome deliver_drag(VncConnection& conn, const Json& action) {
  uint16_t point[4];
  const char* fields[4] = {"from_x", "from_y", "to_x", "to_y"};
  for (int i = 0; i < 4; ++i) {
    auto v = read_action_coordinate(action, fields[i]);
    if (auto* e = std::get_if<std::string>(&v)) return *e;
    point[i] = std::get<uint16_t>(v);
  }
  // Signed 64-bit values let a drag go left or up, where the differences below are negative.
  const int64_t fx = point[0], fy = point[1], tx = point[2], ty = point[3];
  // The end is checked before the button goes down, so a bad end point cannot leave it pressed.
  // The first pointer event checks the start, and with both ends inside, the points between them
  // are inside too.
  if (!inside(conn, point[2], point[3])) return std::string("Drag ends outside screenshot");
  if (auto e = send_vnc_pointer_event(conn, point[0], point[1], kLeftButton)) return *e;
  for (int i = 1; i <= kDragSteps; ++i) {
    // Multiplying before dividing makes the last step land exactly on the end: from 10 to 25 the
    // steps give 11, 13, 14 and so on up to 25.
    const auto x = static_cast<uint16_t>(fx + (tx - fx) * i / kDragSteps);
    const auto y = static_cast<uint16_t>(fy + (ty - fy) * i / kDragSteps);
    if (auto e = send_vnc_pointer_event(conn, x, y, kLeftButton)) return *e;
    // Ten pauses of 15 ms block the caller for at least 150 ms per drag.
    std::this_thread::sleep_for(kDragPause);
  }
  if (auto e = send_vnc_pointer_event(conn, point[2], point[3], 0)) return *e;
  return ok();
}

}  // namespace

// Searches the table with ASCII letters lowered, then accepts a name that is exactly one code
// point. That code point comes from the name as given, so "A" is 0x41 and "a" is 0x61. "Ctrl"
// gives 0xFFE3, while "ab" and an empty name are errors.
std::variant<uint32_t, std::string> keysym_for_key_name(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& key : kNamedKeys) {
    if (lower == key.name) return key.keysym;
  }
  size_t pos = 0;
  if (!name.empty()) {
    const char32_t c = next_code_point(name, &pos);
    if (pos == name.size()) return keysym_for_code_point(c);
  }
  return "Unsupported key: " + std::string(name);
}

uint32_t keysym_for_text_char(char32_t c) {
  // Tab and newline need the keysyms of their keys; passed on as code points they would be sent as
  // 0x09 and 0x0A.
  if (c == U'\t') return 0xFF09;
  if (c == U'\n') return 0xFF0D;
  return keysym_for_code_point(c);
}

// Takes a bare socket and so cannot set the broken flag; a caller that owns a connection has to do
// that on failure, as deliver_keys does.
std::optional<std::string> send_vnc_key_event(int socket, uint32_t keysym, bool down) {
  std::string message;
  append_key_event(message, keysym, down);
  return send_vnc_bytes(socket, message);
}

// A point outside the display is refused before anything is sent and leaves the connection usable;
// a failed write marks it broken.
std::optional<std::string> send_vnc_pointer_event(VncConnection& conn, uint16_t x, uint16_t y, uint8_t mask) {
  if (!inside(conn, x, y)) return std::string(kOutside);
  std::string message;
  append_pointer_event(message, x, y, mask);
  if (auto e = send_vnc_bytes(conn.socket.get(), message)) {
    conn.broken = true;
    return e;
  }
  return std::nullopt;
}

std::variant<uint16_t, std::string> read_action_coordinate(const Json& action, std::string_view field) {
  auto value = non_negative_integer(json_member(action, field));
  // The bound keeps the cast below from losing bits: 65535 is the largest value accepted. A
  // missing, negative, fractional or larger value gives the same error, and the display size is
  // checked later.
  if (!value || *value >= 65536) return "Action needs nonnegative " + std::string(field);
  return static_cast<uint16_t>(*value);
}

std::optional<std::string> press_vnc_keys(const std::vector<uint32_t>& keysyms, const VncKeySender& send) {
  for (const uint32_t keysym : keysyms) {
    if (auto failed = send(keysym, true)) {
      // Releases go to all the listed keys, not just those pressed so far, because the failed
      // press may still have reached the server. Their own results are dropped so that the first
      // error is the one returned.
      for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) (void)send(*it, false);
      return failed;
    }
  }
  // Keys come up in the reverse order of the presses: ctrl, shift, a are released as a, shift,
  // ctrl. A failed release ends the loop, and the keys after it get no release.
  for (auto it = keysyms.rbegin(); it != keysyms.rend(); ++it) {
    if (auto failed = send(*it, false)) return failed;
  }
  return std::nullopt;
}

std::variant<Json, std::string> deliver_vnc_action(VncConnection& conn, const Json& action) {
  const Json* type = json_member(action, "type");
  if (!type || !type->is_string()) return std::string("Action needs type");
  // This follows the type check, so an action without a type gets its own message even on a lost
  // connection. No handler here clears the flag.
  if (conn.broken) return std::string(kVncLostMessage);
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "click") return deliver_click(conn, action);
  if (kind == "move") return deliver_move(conn, action);
  if (kind == "type") return deliver_type(conn, action);
  if (kind == "key") {
    const Json* key = json_member(action, "key");
    if (!key || !key->is_string()) return std::string("key needs key");
    // A single key takes the same path as a hotkey of one name. Combinations are not split:
    // "ctrl+c" is looked up whole and refused as unsupported.
    return deliver_keys(conn, {key->get<std::string>()});
  }
  if (kind == "hotkey") {
    const Json* keys = json_member(action, "keys");
    if (!keys || !keys->is_array()) return std::string("hotkey needs keys array");
    std::vector<std::string> names;
    // One entry that is not a string refuses the whole hotkey before any key is pressed. An empty
    // array passes and sends nothing.
    for (const auto& k : *keys) {
      if (!k.is_string()) return std::string("hotkey needs keys array");
      names.push_back(k.get<std::string>());
    }
    return deliver_keys(conn, names);
  }
  if (kind == "scroll") return deliver_scroll(conn, action);
  if (kind == "drag") return deliver_drag(conn, action);
  return std::string("Unsupported action");
}

}  // namespace qm::computer
