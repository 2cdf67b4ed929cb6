// The thread that keeps every registered repository's metadata fresh.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "worktree_status/service_state.h"

namespace qm::worktree_status {

uint64_t metadata_fingerprint(const RepositoryMetadata& metadata);

using WatchTopology = std::vector<std::tuple<std::string, std::optional<std::string>, bool>>;
WatchTopology watch_topology(const RepositoryMetadata& metadata);

// Stores one read's result (takes the state lock itself).
void apply_repository_metadata(WorktreeStatusService& service, const std::string& key, Instant read_start,
                               Instant read_end, const MetadataReadResult& result);

// The signature of one worktree: what decides whether it must be measured
// again after a metadata read.
uint64_t worktree_signature(const WorktreeRecord& worktree, const WorktreeStatusOptions& options,
                            const RepositoryMetadata& metadata);

}  // namespace qm::worktree_status
