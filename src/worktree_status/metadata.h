// What the service knows about one repository apart from diff counts, and the
// per-thread cache that keeps repeated reads cheap.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "worktree_status/options.h"

namespace qm::worktree_status {

struct WorktreeRecord {
  std::string path;  // as git lists it; the worktree's key everywhere
  std::string canonical_path;
  std::string commit;  // empty when the list gave none
  std::optional<std::string> branch;
  std::optional<std::string> lock_reason;
  std::optional<std::string> git_dir;
  bool is_main = false;
  bool is_locked = false;
  bool is_prunable = false;
  std::optional<double> creation_date;
};

struct ComparisonBase {
  std::string commit;
  std::string name;
};

// Built once per successful read, then shared read-only.
struct RepositoryMetadata {
  std::vector<WorktreeRecord> worktrees;
  std::optional<std::string> git_common_dir;
  std::optional<std::string> remote_url;
  std::optional<std::string> main_branch;
  std::optional<std::string> main_worktree_branch;
  std::map<std::string, std::string> refs;
  std::map<std::string, ComparisonBase> comparison_bases;
};

struct UntrackedCount {
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  uint64_t lines = 0;
};

// One per repository in each worker thread; never shared between threads.
struct RepositoryCache {
  std::optional<std::string> git_common_dir;
  std::unordered_map<std::string, bool> commit_exists;
  std::map<std::string, std::optional<std::string>> resolved_names;
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> merge_bases;
  std::unordered_map<std::string, UntrackedCount> untracked_line_counts;
  std::map<std::string, std::optional<std::string>> last_base;
  std::shared_ptr<const RepositoryMetadata> metadata;
};

using RepositoryCacheMap = std::map<std::string, RepositoryCache>;

void trim_repository_cache(RepositoryCache& cache);

struct MetadataReadInput {
  std::string key;
  std::string path;
  WorktreeStatusOptions options;
  bool lower_priority = false;
};

struct MetadataReadResult {
  std::shared_ptr<const RepositoryMetadata> metadata;  // null on failure
  std::string error;
};

MetadataReadResult read_repository_metadata(const MetadataReadInput& input, RepositoryCacheMap& caches);

// One record of parse_worktree_list, or nothing when it has no path.
std::optional<WorktreeRecord> to_worktree_record(const Json& record);
std::optional<ComparisonBase> to_comparison_base(const std::optional<std::string>& commit,
                                                 const std::optional<std::string>& name);
std::string commit_line(const std::string& commit);

// A ref name to a commit: the metadata's refs, then the memo, then git in
// `folder`. Names that git would read as options are never passed on.
std::optional<std::string> resolve_commit_cached(const std::string& folder, const RepositoryMetadata* metadata,
                                                 RepositoryCache& cache, const std::string& name,
                                                 bool lower_priority);

// Canonical form of a path, or nullopt when it cannot be resolved.
std::optional<std::string> canonical_path_of(const std::string& path);
// Component-wise equality of two paths.
bool same_path(const std::string& a, const std::string& b);
// `path` below `root` (component-wise); gives the components below it.
std::optional<std::vector<std::string>> components_below(const std::string& root, const std::string& path);

}  // namespace qm::worktree_status
