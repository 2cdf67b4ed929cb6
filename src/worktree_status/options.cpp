/*
 * Turns the client's JSON parameters into a WorktreeStatusOptions value. Nothing here reports an
 * error: a member that is missing, blank or of the wrong type falls back to absent, empty or
 * false.
 */
#include "worktree_status/options.h"

#include "git/git_command.h"

namespace qm::worktree_status {

std::optional<std::string> get_json_string_field(const Json& params, std::string_view key) {
  const Json* value = json_member(params, key);
  if (!value || !value->is_string()) return std::nullopt;
  std::string trimmed = trim_git_text(value->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::map<std::string, std::string> parse_target_branches(const Json& value) {
  std::map<std::string, std::string> out;
  if (!value.is_object()) return out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // One bad member is skipped without losing the rest. Targets are trimmed, but the branch names
    // used as keys are kept exactly as sent.
    if (!it.value().is_string()) continue;
    std::string target = trim_git_text(it.value().get_ref<const std::string&>());
    if (!target.empty()) out[it.key()] = target;
  }
  return out;
}

WorktreeStatusOptions parse_worktree_status_options(const Json& params) {
  WorktreeStatusOptions options;
  options.stored_main_branch = get_json_string_field(params, "storedMainBranch");
  options.default_main_branch = get_json_string_field(params, "defaultMainBranch");
  if (const Json* targets = json_member(params, "targetBranchesByBranch"))
    options.target_branches = parse_target_branches(*targets);
  const Json* compare = json_member(params, "compareMainWorktreeToBase");
  // Only a JSON true turns this on; the string "true" or the number 1 counts as false.
  options.compare_main_worktree_to_base = compare && compare->is_boolean() && compare->get<bool>();
  return options;
}

}  // namespace qm::worktree_status
