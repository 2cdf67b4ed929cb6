// Random (version 4) UUIDs in the platform's written form: 36 characters,
// upper-case hexadecimal in groups of 8, 4, 4, 4 and 12 joined by hyphens.
#pragma once

#include <string>

namespace qm::platform {

std::string new_uuid_string();

}  // namespace qm::platform
