// Input on a VNC screen: key names to X11 keysyms, the KeyEvent and
// PointerEvent messages, and the event sequence of each input action.
//
// A send that fails during an action leaves the stream at an unknown place,
// so the connection is marked broken (every later use fails with
// kVncLostMessage).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"
#include "computer_host/rfb/vnc_connection.h"

namespace qm::computer {

// The keysym of a key name (matched without case; a one-character name keeps
// its case), or "Unsupported key: {name}".
std::variant<uint32_t, std::string> keysym_for_key_name(std::string_view name);
// The keysym of one character of typed text: tab and line feed are Tab and
// Return, every other code point maps like a one-character key name.
uint32_t keysym_for_text_char(char32_t c);

// One KeyEvent (8 bytes) on `socket`.
std::optional<std::string> send_vnc_key_event(int socket, uint32_t keysym, bool down);
// One PointerEvent (6 bytes); a point outside the display fails with
// "Pointer is outside the last screenshot" before anything is sent.
std::optional<std::string> send_vnc_pointer_event(VncConnection& conn, uint16_t x, uint16_t y, uint8_t mask);

// `field` of `action` as a JSON non-negative integer below 65,536, or
// "Action needs nonnegative {field}".
std::variant<uint16_t, std::string> read_action_coordinate(const Json& action, std::string_view field);

// Key downs in order, then key ups in reverse. When a down fails, every key
// of the list is still released (errors of the releases ignored) and the
// down's failure is the result.
using VncKeySender = std::function<std::optional<std::string>(uint32_t keysym, bool down)>;
std::optional<std::string> press_vnc_keys(const std::vector<uint32_t>& keysyms, const VncKeySender& send);

// Carries out one input action; {"ok": true} or the error text.
std::variant<Json, std::string> deliver_vnc_action(VncConnection& conn, const Json& action);

}  // namespace qm::computer
