// What the runtime checks read of a file: its kind, size and modification
// date, and whether the current user may execute it.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace qm::platform {

struct FileAttributes {
  bool is_directory = false;
  bool is_regular = false;
  bool is_symlink = false;
  int64_t size = 0;
  timespec modified{};
};

// The attributes of the entry itself (a final symbolic link is not
// followed); nullopt with the errno in `error` when they cannot be read.
std::optional<FileAttributes> entry_attributes(const std::string& path, int* error);

// The platform's executable test for the current user.
bool is_executable_by_user(const std::string& path);

// The platform's text of an errno.
std::string error_text(int error);

}  // namespace qm::platform
