// Small rules about git names and the porcelain worktree list that the
// status service applies before anything reaches git.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/json.h"

namespace qm::worktree_status {

std::string trim_text(std::string_view text);

// Exactly 40 or 64 hexadecimal digits.
bool is_git_object_id(std::string_view text);
// Non-empty, at most 1024 characters, no control character.
bool is_printable_name(std::string_view text);
// Names that would read as an option if handed to git on their own.
inline bool looks_like_option(std::string_view name) { return !name.empty() && name.front() == '-'; }

// The full ref names a short name can stand for, most specific first.
std::vector<std::string> parse_ref_name(std::string_view name);
// The names a comparison target can stand for ("origin/x" before "x" when
// the remote form is preferred).
std::vector<std::string> qualify_remote_ref(std::string_view name, bool prefer_remote);

// First usable main-branch candidate: stored, default, the usual names, then
// the fallback branch (never "HEAD").
std::optional<std::string> detect_base_branch(const std::optional<std::string>& stored,
                                              const std::optional<std::string>& default_name,
                                              const std::optional<std::string>& fallback,
                                              const std::function<bool(const std::string&)>& exists);

// One JSON object per worktree of `git worktree list --porcelain`.
std::vector<Json> parse_worktree_list(std::string_view porcelain);

}  // namespace qm::worktree_status
