/*
 * Builds the JSON document that clients get for a repository and reduces it to a 64-bit
 * fingerprint. The metadata gives one item per worktree, and the diff results, copied out of the
 * repository's state, are matched to the items by path. Publishing compares fingerprints to decide
 * who needs the document again, so a value added to it also affects when clients are notified.
 */
#include "worktree_status/status_document.h"

#include <cmath>

#include "worktree_status/siphash.h"

namespace qm::worktree_status {

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace

Json worktree_status_to_json(const RepositoryMetadata& metadata, const std::optional<std::string>& main_branch,
                             const std::map<std::string, DiffStatsResult>& diffs, bool include_diff_stats) {
  Json worktrees = Json::array();
  for (const auto& wt : metadata.worktrees) {
    // A missing, infinite or NaN creation date becomes null, as JSON has no number for the last
    // two.
    Json item = {{"path", wt.path},
                 {"branch", optional_text(wt.branch)},
                 {"commit", wt.commit},
                 {"isMain", wt.is_main},
                 {"isLocked", wt.is_locked},
                 {"lockReason", optional_text(wt.lock_reason)},
                 {"isPrunable", wt.is_prunable},
                 {"creationDate", wt.creation_date && std::isfinite(*wt.creation_date) ? Json(*wt.creation_date)
                                                                                        : Json(nullptr)}};
    // Without the option the key is absent; with it, null stands for not measured, unavailable and
    // no entry alike.
    if (include_diff_stats) {
      auto it = diffs.find(wt.path);
      if (it != diffs.end() && it->second.kind == DiffStatsResult::Kind::kCounted)
        item["diffStats"] = {{"additions", it->second.additions}, {"deletions", it->second.deletions}};
      else
        item["diffStats"] = nullptr;
    }
    worktrees.push_back(std::move(item));
  }
  return Json{{"remoteURL", optional_text(metadata.remote_url)},
              {"mainBranch", optional_text(main_branch)},
              {"worktrees", std::move(worktrees)},
              {"includesDiffStats", include_diff_stats}};
}

std::map<std::string, DiffStatsResult> collect_diff_results(const RegisteredRepository& repo) {
  std::map<std::string, DiffStatsResult> out;
  for (const auto& [path, state] : repo.worktrees) out[path] = state.diff;
  return out;
}

uint64_t fingerprint_json_value(const Json& document) {
  std::string bytes;
  try {
    // A document that can't be dumped hashes as no bytes, which keeps the exception away from the
    // caller.
    bytes = dump_json(document);
  } catch (...) {
    bytes.clear();
  }
  return siphash13(bytes);
}

}  // namespace qm::worktree_status
