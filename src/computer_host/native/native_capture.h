// One frame of a native session: the driver is checked (and started when
// due), a pending app's window is found, then the target window or the
// desktop is captured; a vanished window is replaced once by another window
// of its process, or by the desktop with a notice.
#pragma once

#include <optional>
#include <string>

#include "computer_host/native/native_session.h"

namespace qm::computer {

inline constexpr uint32_t kNativeMaxImageDimension = 1600;

// The PNG in `png`, or the error text (setup markers included).
std::optional<std::string> capture_native_frame(NativeSession& session, bool allow_retarget, std::string* png);

}  // namespace qm::computer
