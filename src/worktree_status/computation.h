// Measuring one worktree: the comparison base, the changed and untracked
// line counts, and how the outcome lands in the service's state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "worktree_status/service_state.h"

namespace qm::worktree_status {

// Reason 4: a periodic re-check of a clean worktree.
inline constexpr uint8_t kPeriodicReason = 4;

struct MeasurementJob {
  std::string repository_key;
  std::string repository_path;
  std::string worktree_path;
  WorktreeStatusOptions options;
  DirtyMark mark;
  std::shared_ptr<const RepositoryMetadata> metadata;
  bool head_only = false;
  uint8_t reason = kPeriodicReason;
  bool lower_priority() const { return reason >= 2; }
};

struct MeasurementOutcome {
  enum class Kind { kBusy, kFailed, kVanished, kUnchanged, kMeasured };
  Kind kind = Kind::kBusy;
  std::string error;        // kFailed
  DiffStatsResult diff;     // kMeasured
};

// State lock held by the caller; the repository, its metadata and the state exist.
MeasurementJob take_measurement_job(WorktreeStatusService& service, const std::string& key,
                                    const std::string& worktree_path, uint8_t default_reason);
// Runs git; no lock held.
MeasurementOutcome measure_worktree(const MeasurementJob& job, RepositoryCacheMap& caches);
// Takes the state lock itself.
void apply_measurement(WorktreeStatusService& service, const MeasurementJob& job, const MeasurementOutcome& outcome);

// Puts a worktree back in the queue after a busy or failed measurement.
void requeue_worktree_mark(const MeasurementJob& job, Instant now, WorktreeState& state);

bool is_worktree_quiescent(const std::string& worktree_path, const std::optional<std::string>& git_dir);
// Lines of an untracked file as the statistics count them (0 for empty,
// binary, unreadable and files over 1 MiB).
uint64_t count_untracked_lines(const std::string& path);

}  // namespace qm::worktree_status
