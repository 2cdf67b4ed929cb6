// Which branch a worktree's diff statistics are measured against.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "worktree_status/metadata.h"

namespace qm::worktree_status {

struct ComparisonTarget {
  std::string name;
  std::optional<std::string> recorded_commit;
  bool recorded = false;  // a base recorded in the branch configuration
  // Named targets are tried on the remote "origin" first; recorded bases not.
  bool prefers_remote() const { return !recorded; }
};

std::optional<ComparisonTarget> select_comparison_target(const std::optional<std::string>& branch,
                                                         const std::map<std::string, std::string>& target_branches,
                                                         const RepositoryMetadata& metadata);

}  // namespace qm::worktree_status
