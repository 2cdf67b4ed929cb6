// Subsystems report events through sinks; they never write to a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm {

// A callback with a fixed notification method: takes the target client id and
// the notification's params, answers the number of connections it reached.
using NotificationSink = std::function<size_t(const std::string& client_id, const Json& params)>;

// The sink of terminal output: the target client id, the terminal id, the
// chunk's sequence number and its bytes; answers like a NotificationSink.
using TerminalOutputSink = std::function<size_t(const std::string& client_id, const std::string& terminal_id,
                                                uint64_t sequence, std::string_view bytes)>;

}  // namespace qm
