// Small rules about git names and the porcelain worktree list that the
// status service applies before anything reaches git.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/git_command.h"
#include "main/json.h"

namespace qm::worktree_status {

// The shared git helpers, under the names this module uses.
inline std::string trim_text(std::string_view text) { return trim_git_text(text); }
using qm::detect_base_branch;
using qm::is_git_object_id;
using qm::parse_ref_name;
using qm::qualify_remote_ref;

// Non-empty, at most 1024 characters, no control character.
bool is_printable_name(std::string_view text);
// Names that would read as an option if handed to git on their own.
inline bool looks_like_option(std::string_view name) { return looks_like_git_option(name); }

// One JSON object per worktree of `git worktree list --porcelain`.
std::vector<Json> parse_worktree_list(std::string_view porcelain);

}  // namespace qm::worktree_status
