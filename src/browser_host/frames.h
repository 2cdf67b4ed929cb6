// The browser host socket's frames: the frames of wire/frame.h, one JSON
// object each, with the host's own failure texts. The daemon's host client
// speaks them too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"

namespace qm::browser {

// A result as compact JSON text, members in ascending order. The log verbs
// write theirs straight from the page's logs, and the daemon passes a
// host's result on to its caller unread, so a large result (a log, a cookie
// list, a screenshot) is not parsed and written again on the way.
struct BrowserResultText {
  std::string text;
};

std::variant<Json, std::string> read_browser_frame(int fd);
// The frame's text into `payload`, or the failure text.
std::optional<std::string> read_browser_frame_text(int fd, std::string& payload);
// A frame's text read as JSON, or "Invalid browser JSON: " and the reason.
std::variant<Json, std::string> parse_browser_json(std::string_view text);
std::optional<std::string> write_browser_frame(int fd, const Json& value);
// A frame whose JSON text is written already.
std::optional<std::string> write_browser_frame_text(int fd, const std::string& payload);

}  // namespace qm::browser
