// What `dev artifact publish <path>` sends: the page, image or folder read
// from this host into `files` (base64), with `source_path` and, inside the
// worktree, `relative_path`. And the one side effect of a publish: the
// worktree's artifact folder goes into the repository's local git exclude.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace qm::artifact_cli {

inline constexpr size_t kMaxPublishFiles = 500;
inline constexpr uint64_t kMaxPublishBytes = 20971520;  // 20 MiB of file content
inline constexpr const char* kArtifactFolder = ".quillmoret/artifacts";
inline constexpr const char* kArtifactExcludeLine = "/.quillmoret/artifacts/";

// Completes the publish `params` (holding `path` from the command line) from
// the files at that path, joined to `working_dir`. `worktree_path` is
// QUILLMORET_WORKTREE_PATH when non-empty. Gives nullopt or the message that
// stops the publish before anything is sent.
std::optional<std::string> complete_publish_params(Json& params, const std::string& working_dir,
                                                   const std::optional<std::string>& worktree_path);

// Adds the exclude line to the git exclude file of `worktree_path` when
// `relative_path` lies inside its artifact folder. Every failure is ignored.
void exclude_artifact_folder(const std::string& worktree_path, const std::string& relative_path);

}  // namespace qm::artifact_cli
