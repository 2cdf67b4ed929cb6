/*
 * Passes bytes to the strict keyed parser and values to dump_json, refusing null or empty input
 * before parsing.
 */
#include "platform/json_serialization.h"

#include <span>
#include <string_view>

#include "base/json_keyed.h"

namespace qm::platform {

std::optional<Json> json_object_with_data(const void* bytes, size_t length) {
  if (!bytes || length == 0) return std::nullopt;
  std::optional<Json> value = parse_json_strict_keyed(
      std::string_view(static_cast<const char*>(bytes), length), [](std::span<const JsonPathStep>) { return true; });
  // Only containers pass at the top level: `[5]` is returned, while `5` gives nullopt.
  if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
  return value;
}

std::string data_with_json_object(const Json& value) { return dump_json(value); }

}  // namespace qm::platform
