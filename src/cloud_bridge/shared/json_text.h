// Reading the text members of JSON objects from the cloud and from native
// references.
#pragma once

#include <string>

#include "base/json.h"

namespace qm::cloud_bridge {

// The member `key` of `object` when `object` is an object and the member a
// text; else null.
inline const std::string* text_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const Json* value = json_member(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

}  // namespace qm::cloud_bridge
