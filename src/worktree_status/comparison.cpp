/*
 * Picks the branch a worktree is compared with: the configured target for its branch, else the
 * base recorded in the metadata, else the main branch.
 */
#include "worktree_status/comparison.h"

#include "git/git_command.h"

namespace qm::worktree_status {

std::optional<ComparisonTarget> select_comparison_target(const std::optional<std::string>& branch,
                                                         const std::map<std::string, std::string>& target_branches,
                                                         const RepositoryMetadata& metadata) {
  // Without a branch only the main branch can apply.
  if (branch) {
    if (auto it = target_branches.find(*branch); it != target_branches.end()) {
      std::string name = trim_git_text(it->second);
      // A target that is blank after trimming counts as unset and falls through to the recorded
      // base.
      if (!name.empty()) return ComparisonTarget{name, std::nullopt, false};
    }
    if (auto it = metadata.comparison_bases.find(*branch);
        it != metadata.comparison_bases.end() && it->second.name != "HEAD")
      return ComparisonTarget{it->second.name, it->second.commit, true};
  }
  if (metadata.main_branch) return ComparisonTarget{*metadata.main_branch, std::nullopt, false};
  return std::nullopt;
}

}  // namespace qm::worktree_status
