/*
 * Turns lstat, access and strerror_r results into plain values for callers.
 */
#include "platform/file_attributes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::platform {

std::optional<FileAttributes> entry_attributes(const std::string& path, int* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // On success `*error` is not written, so it keeps its earlier value.
    if (error) *error = errno;
    return std::nullopt;
  }
  FileAttributes attributes;
  attributes.is_directory = S_ISDIR(st.st_mode);
  attributes.is_regular = S_ISREG(st.st_mode);
  attributes.is_symlink = S_ISLNK(st.st_mode);
  attributes.size = static_cast<int64_t>(st.st_size);
  attributes.modified = st.st_mtim;
  return attributes;
}

// access checks the real user id, and a folder with search permission passes too.
bool is_executable_by_user(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

std::string error_text(int error) {
  char buf[256];
  // This strerror_r returns the text's address, which need not be `buf`.
  return std::string(::strerror_r(error, buf, sizeof buf));
}

}  // namespace qm::platform
