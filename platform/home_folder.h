// The current user's home folder as the platform reports it: here HOME
// (no user-database lookup); unset or empty means none.
#pragma once

#include <optional>
#include <string>

namespace qm::platform {

std::optional<std::string> home_folder();

}  // namespace qm::platform
