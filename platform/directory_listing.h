// One level of a folder's entries, hidden ones included, each with the
// attributes the runtime store orders and filters by.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/file_attributes.h"

namespace qm::platform {

struct DirectoryEntry {
  std::string path;
  std::string name;
  std::optional<FileAttributes> attributes;  // none when they could not be read
};

// The entries in the order the platform lists them; nullopt when the folder
// is missing, not a folder or unreadable.
std::optional<std::vector<DirectoryEntry>> list_directory(const std::string& folder);

}  // namespace qm::platform
