// The status document of a repository, as snapshots, subscriptions and
// change notifications carry it.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/json.h"
#include "worktree_status/metadata.h"
#include "worktree_status/service_state.h"

namespace qm::worktree_status {

Json worktree_status_to_json(const RepositoryMetadata& metadata, const std::optional<std::string>& main_branch,
                             const std::map<std::string, DiffStatsResult>& diffs, bool include_diff_stats);

std::map<std::string, DiffStatsResult> collect_diff_results(const RegisteredRepository& repo);

}  // namespace qm::worktree_status
