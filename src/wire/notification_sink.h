// Subsystems report events through sinks; they never write to a connection.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/json.h"

namespace qm {

// A callback with a fixed notification method: takes the target client id and
// the notification's params, answers the number of connections it reached.
using NotificationSink = std::function<size_t(const std::string& client_id, const Json& params)>;

}  // namespace qm
