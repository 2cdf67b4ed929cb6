// The browser host socket's frames: the frames of wire/frame.h, one JSON
// object each, with the host's own failure texts. The daemon's host client
// speaks them too.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/json.h"

namespace qm::browser {

// With `text`, the frame's JSON text is left there as read.
std::variant<Json, std::string> read_browser_frame(int fd, std::string* text = nullptr);
std::optional<std::string> write_browser_frame(int fd, const Json& value);

}  // namespace qm::browser
