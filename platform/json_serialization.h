// JSON reading and writing as the bridge's callers of the system serialiser
// use it: reading one document whose top level is an object or an array (a
// repeated key keeps its last value, nesting is capped at 512, integral
// numbers read as 64-bit integers), and writing compactly.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "base/json.h"

namespace qm::platform {

// nullopt for bytes that are not one such document (invalid UTF-8 included).
std::optional<Json> json_object_with_data(const void* bytes, size_t length);
// Compact, with no white space; members in ascending order.
std::string data_with_json_object(const Json& value);

}  // namespace qm::platform
