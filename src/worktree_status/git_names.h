// The git name rules and the porcelain worktree list reader, as the status
// service uses them before anything reaches git.
#pragma once

#include <string>
#include <string_view>

#include "git/git_command.h"

namespace qm::worktree_status {

// The shared git helpers, under the names this module uses.
inline std::string trim_text(std::string_view text) { return trim_git_text(text); }
using qm::detect_base_branch;
using qm::is_git_object_id;
using qm::is_printable_name;
using qm::parse_ref_name;
using qm::parse_worktree_list;
using qm::qualify_remote_ref;

// Names that would read as an option if handed to git on their own.
inline bool looks_like_option(std::string_view name) { return looks_like_git_option(name); }

}  // namespace qm::worktree_status
