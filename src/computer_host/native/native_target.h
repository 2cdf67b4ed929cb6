// What a Mac's native session shows and sends input to: the whole desktop,
// an app whose window is still being found, or one window of one app; and
// how windows are read from the driver's window lists, which of them count
// and in which order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::computer {

struct DriverWindow {
  std::string app_name;  // "App" when the driver named none
  std::string title;
  uint64_t pid = 0;
  uint64_t window_id = 0;
  bool operator==(const DriverWindow&) const = default;
};

struct DesktopTarget {
  bool operator==(const DesktopTarget&) const = default;
};
struct AppTarget {
  std::string name;
  bool operator==(const AppTarget&) const = default;
};

// A new session's target is the desktop.
using NativeTarget = std::variant<DesktopTarget, AppTarget, DriverWindow>;

// {"kind": "desktop"}, {"kind": "app", "app", "pending": true} or
// {"kind": "window", "app", "title", "pid", "window_id"}.
Json native_target_json(const NativeTarget& target);

// A JSON integer that is not negative.
std::optional<uint64_t> json_unsigned(const Json& object, std::string_view key);

// A driver window object read as a window: nullopt without an unsigned
// "pid" and "window_id".
std::optional<DriverWindow> parse_window_record(const Json& window);

// The normal windows (layer missing, not an integer, or 0, with a pid and a
// window id) of the reply's "windows", front to back: visible before hidden
// (not on screen or not on the current space), then higher "z_index" first
// (none counts lowest), the driver's order among equals.
std::vector<Json> parse_window_list(const Json& reply);

// The first window whose bounds are absent, null, or larger than 1 × 1, read
// as a window.
std::optional<DriverWindow> first_usable_window(const std::vector<Json>& windows);

// {"window_id", "pid", "app", "title", "bounds", "on_screen",
// "current_space"}: each copied as the driver gave it, null when missing.
Json window_list_entry(const Json& window);

// The member an app is named by when launched: "bundle_id" for a text with a
// ".", no "/", no white space and no ".app" at its end; "name" otherwise.
const char* launch_identifier_member(const std::string& app);

// A JSON string of `text` (quotes and backslash escapes), for commands that
// a message shows and a shell can take as they are.
std::string quoted_for_command(const std::string& text);

}  // namespace qm::computer
