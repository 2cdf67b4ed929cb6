// The system log. Here a line goes to standard error in one write and is
// kept for the doubles' control ("log").
#pragma once

#include <string_view>

namespace qm::platform {

void system_log(std::string_view message);

}  // namespace qm::platform
