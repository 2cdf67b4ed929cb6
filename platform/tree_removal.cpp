/*
 * Deletes depth first: a folder's names are collected, then unlinked one by one, and a name that
 * unlink refuses as a folder is opened, emptied by recursion and removed. The first errno is kept
 * while the siblings are still tried.
 */
#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qm::platform {
namespace {

// Empties the folder open as `fd` (which this call closes).
int empty_folder(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  int first_error = 0;
  // Names are copied out before anything is removed, because deleting during readdir may disturb
  // the scan.
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  const int parent = ::dirfd(dir);
  for (const auto& name : names) {
    if (::unlinkat(parent, name.c_str(), 0) == 0) continue;
    // Linux reports EISDIR for a folder, POSIX allows EPERM. ENOENT means the entry is already
    // gone, which is no failure.
    if (errno != EISDIR && errno != EPERM) {
      if (errno != ENOENT && first_error == 0) first_error = errno;
      continue;
    }
    const int child = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      if (first_error == 0) first_error = errno;
      continue;
    }
    if (int error = empty_folder(child); error != 0 && first_error == 0) first_error = error;
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) first_error = errno;
  }
  ::closedir(dir);
  return first_error;
}

}  // namespace

int remove_tree(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return 0;
  if (errno == ENOENT) return ENOENT;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = empty_folder(fd);
  // If rmdir fails because something inside stayed, the inner error explains more.
  if (::rmdir(path.c_str()) != 0) return error != 0 ? error : errno;
  return error;
}

}  // namespace qm::platform
