// Watched paths are compared by their components, so "a//b/./c/" and "a/b/c"
// name the same place; ".." is left alone because resolving it textually
// would be wrong across symbolic links.
#pragma once

#include <string>
#include <string_view>

namespace qm::watcher {

// Drops repeated separators, "." components and a trailing separator.
// An empty path stays empty; "/" stays "/"; a path of only "." becomes ".".
std::string normalize_watch_path(std::string_view path);

// True when `path` is `prefix` or lies below it (both compared normalised).
bool path_starts_with(std::string_view path, std::string_view prefix);

// True when both name the same path once normalised.
bool same_path(std::string_view a, std::string_view b);

// The normalised parent of a path ("" when it has no separator).
std::string normalized_parent(std::string_view path);

}  // namespace qm::watcher
