/*
 * Checks browser method names byte by byte and copies chosen fields out of JSON values, without
 * shared state.
 */
#include "browser_remote/names.h"

#include <algorithm>

namespace qm::browser {

bool is_browser_method_name(std::string_view name) {
  if (name.size() <= 8 || !name.starts_with("browser.")) return false;
  // The ranges are spelled out so that the locale has no say. Dots may stand anywhere after the
  // prefix, so "browser.tab.new" passes and "browser.tab-new" does not.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
  });
}

Json project_browser_record(const Json& record) {
  Json out = Json::object();
  if (!record.is_object()) return out;
  for (const char* key : {"browser_id", "session_id", "url", "title", "worktree_path", "state", "generation"}) {
    const Json* value = json_member(record, key);
    if (value && !value->is_null()) out[key] = *value;
  }
  return out;
}

std::optional<std::string> json_string_value(const Json* value) {
  if (value && value->is_string()) return value->get<std::string>();
  return std::nullopt;
}

}  // namespace qm::browser
