// Reading the parameters of cloud.bridge. requests.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "cloud_bridge/shared/text_result.h"

namespace qm::cloud_bridge {

// The text under `key` when it is a non-empty string, else "Missing <key>".
inline TextResult<std::string> require_string_param(const Json& params, std::string_view key) {
  const Json* v = json_member(params, key);
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) return v->get<std::string>();
  return TextResult<std::string>::failure("Missing " + std::string(key));
}

}  // namespace qm::cloud_bridge
