// Which files of a workspace a snapshot holds: Git's view of the tree
// (ignore rules honoured, also in a plain folder), less protected paths and
// the usual build and dependency folders.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_bridge/shared/text_result.h"

namespace qm::cloud_bridge {

// Folders and files a walk never enters or lists: node_modules, target,
// build, dist, .build, DerivedData, .next, .venv, __pycache__, .cache,
// .DS_Store and any name starting with "bazel-".
bool is_default_skipped_name(std::string_view name);

// The sorted, duplicate-free relative paths to capture under `root`: what
// `git ls-files --cached --others --exclude-standard` lists (through a
// throw-away bare repository when `root` is no checkout), submodules listed
// inside, plus everything under .context whatever the ignore rules say.
TextResult<std::vector<std::string>> list_git_source_files(const std::string& root);

// Adds the allowed paths under root/`folder` (relative to `root`) to `list`,
// not following links and skipping default-skipped names.
TextError walk_source_files(const std::string& root, const std::string& folder, std::vector<std::string>& list);

// The status of root/`rel` when it is a regular file reached through real
// folders only; nullopt when it is not to be captured (gone, behind a link,
// a folder or special file); or the error.
TextResult<std::optional<struct stat>> check_source_parent(const std::string& root, const std::string& rel);

}  // namespace qm::cloud_bridge
