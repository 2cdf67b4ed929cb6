// The options a client sends with a registration.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm::worktree_status {

struct WorktreeStatusOptions {
  std::optional<std::string> stored_main_branch;
  std::optional<std::string> default_main_branch;
  std::map<std::string, std::string> target_branches;
  bool compare_main_worktree_to_base = false;
  bool operator==(const WorktreeStatusOptions&) const = default;
};

// A JSON string that is not blank, trimmed; anything else is absent.
std::optional<std::string> get_json_string_field(const Json& params, std::string_view key);
// Members of an object whose values are non-blank strings (values trimmed).
std::map<std::string, std::string> parse_target_branches(const Json& value);
WorktreeStatusOptions parse_worktree_status_options(const Json& params);

}  // namespace qm::worktree_status
