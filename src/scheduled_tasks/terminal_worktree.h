// The worktree of an agent run: the base branch, the start point (fetched
// from origin when asked), the run's branch name and directory, and the
// making of the worktree on that branch.
#pragma once

#include <optional>
#include <string>

#include <absl/time/time.h>

#include "scheduled_tasks/instant.h"
#include "scheduled_tasks/runner.h"

namespace qm::scheduled_tasks {

struct WorktreeBase {
  std::string start_ref;
  std::string base_label;                    // "origin/<base>" or "<base>"
  std::optional<std::string> comparison_ref; // a fetched temporary ref, deleted once the worktree exists
};

inline constexpr const char* kNoBaseBranch = "Could not determine a base branch for the repository.";

// The base branch, or nothing (the run fails with kNoBaseBranch).
std::optional<std::string> resolve_base_branch(const std::optional<std::string>& spec_base, const std::string& repo);

// The start point, or the error "Base branch {} was not found in {}.".
struct WorktreeBaseResult {
  std::optional<WorktreeBase> value;
  std::string error;
};
WorktreeBaseResult resolve_worktree_base(const std::string& repo, const std::string& base, bool fetch, RunLog& log);

// Lower-cased, separators as "-", at most 48 characters, a valid part of a
// ref name; "task" when nothing is left.
std::string branch_slug(std::string_view source);
// "<slug>-job-<YYYYMMDD-HHMMSS in the zone>-<4 hex digits>".
std::string make_run_branch_name(const std::optional<std::string>& branch_base, const std::string& task_name,
                                 const Instant& now, const absl::TimeZone& zone);
// A directory that does not exist yet (or, past -999, one with a UUID).
std::string choose_worktree_path(const std::string& repo, const std::string& branch,
                                 const std::optional<std::string>& parent_path);
void delete_comparison_ref(const WorktreeBase& base, const std::string& repo);

// The whole worktree step of a run: the choices above, the parent folder,
// `git worktree add`, the comparison base and the log lines.
struct RunWorktree {
  std::string path;
  std::string branch;
  std::string base_label;
};
struct RunWorktreeResult {
  std::optional<RunWorktree> value;
  std::string error;
};
RunWorktreeResult make_run_worktree(const std::string& repo, const AgentLaunchSpec& spec, const std::string& task_name,
                                    const Instant& now, const absl::TimeZone& zone, RunLog& log);

// Writes "[quillmoret] <text>" and a newline under the log's lock.
void append_quillmoret_line(RunLog& log, const std::string& text);

}  // namespace qm::scheduled_tasks
