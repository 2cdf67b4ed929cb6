// Which files of a workspace a snapshot holds: Git's view of the tree
// (ignore rules honoured, also in a plain folder), less protected paths and
// the usual build and dependency folders.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_fd.h"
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
//
// With `known`, `ready` is called once Git's output is read and before any
// piece of it is queried; then a piece `is_file` answers true for (a
// regular file reached through real folders, as the caller just found it)
// is taken as a file without a query of its own.
struct KnownFiles {
  std::function<void()> ready;
  std::function<bool(std::string_view piece)> is_file;
};
TextResult<std::vector<std::string>> list_git_source_files(const std::string& root, const KnownFiles* known = nullptr);

// Adds the allowed paths under root/`folder` (relative to `root`) to `list`,
// not following links and skipping default-skipped names.
TextError walk_source_files(const std::string& root, const std::string& folder, std::vector<std::string>& list);

// The status of root/`rel` when it is a regular file reached through real
// folders only; nullopt when it is not to be captured (gone, behind a link,
// a folder or special file); or the error.
TextResult<std::optional<struct stat>> check_source_parent(const std::string& root, const std::string& rel);

// check_source_parent for many paths in a row. The folders on the way to
// the last path checked stay open (descriptors that follow no link) and are
// not queried again for the next path under them: a sorted listing keeps
// the files of a folder together, and each file then costs one query
// inside its folder. A folder swapped meanwhile is still caught where the
// file is read (its descriptor is checked against the stamp and its real
// path must stay in the root), and a second pass with a new walker sees
// the tree as it is then.
class SourceWalker {
 public:
  explicit SourceWalker(std::string root) : root_(std::move(root)) {}

  // check_source_parent(root, rel). With `ignored`, also adds the first
  // component that is neither a regular file nor a folder (a link, socket,
  // device or FIFO), as the path up to it; a component that does not exist
  // ends that search, another query failure is the error.
  TextResult<std::optional<struct stat>> check(const std::string& rel, std::vector<std::string>* ignored = nullptr);

 private:
  struct Folder {
    size_t end;  // where the folder's name ends in last_
    ScopedFd fd;
  };
  int query(const std::string& rel, size_t start, size_t end, bool last, struct stat& st);

  std::string root_;
  ScopedFd root_fd_;
  std::string last_;             // the last path checked
  std::vector<Folder> folders_;  // its folders from the root down, while open
  std::string name_;             // scratch
};

}  // namespace qm::cloud_bridge
