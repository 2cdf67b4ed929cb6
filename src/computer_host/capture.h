// Frames of a computer: one capture from its live session, the checks a
// frame passes before it is kept, and the bookkeeping of a screenshot.
// Everything here runs with the computer's lock held by the caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.h"

#include "computer_host/computer.h"

namespace qm::computer {

inline constexpr size_t kMaxFramePngBytes = 24 * 1024 * 1024;
inline constexpr uint32_t kMaxFrameSide = 8192;

// The PNG bytes of one frame of `live`, or the error text.
std::optional<std::string> capture_computer_frame(ComputerBackend& live, bool allow_retarget, std::string* png);

// Checks a frame's length, signature and IHDR size; the error text or
// nullopt, with the size in `width` and `height`.
std::optional<std::string> check_frame_png(std::string_view png, uint32_t* width, uint32_t* height);

// Captures, checks and stores one frame. `generation` moves only when the
// frame's size differs from the stored one.
std::optional<std::string> take_computer_screenshot(Computer& computer);

// A screenshot, then the status (built before the artifact exists) with
// "artifact" = the record of the new "screenshot" artifact.
std::variant<Json, std::string> screenshot_with_artifact(Computer& computer, Instant now);

// After a backend has just opened: the first screenshot, then session.json.
std::optional<std::string> finish_backend_open(Computer& computer, Instant now);

}  // namespace qm::computer
