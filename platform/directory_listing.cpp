/*
 * Reads one folder level with opendir and readdir, leaving out the folder itself and its parent.
 */
#include "platform/directory_listing.h"

#include <dirent.h>

#include <cstring>

namespace qm::platform {

std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<DirectoryEntry> entries;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    DirectoryEntry item;
    item.name = entry->d_name;
    // Adds a slash only where one is lacking: "/a" and "b" give "/a/b", "/" and "b" give "/b".
    item.path = folder + (folder.empty() || folder.back() == '/' ? "" : "/") + item.name;
    item.attributes = entry_attributes(item.path, nullptr);
    entries.push_back(std::move(item));
  }
  ::closedir(dir);
  return entries;
}

}  // namespace qm::platform
