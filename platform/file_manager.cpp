/*
 * Creates folders, changes permission bits and removes entries, reporting failure as false plus an
 * NSError. The errors are built here from errno or a std::error_code and pass through set_error,
 * which settles who owns them. Callers that want no details may pass a null `error`.
 */
#include "platform/file_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace qm::platform {
namespace {

std::string last_component(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Takes over the reference to `made`: it goes to the caller's Ref, or is released when there is
// none, so it does not leak.
void set_error(Ref<NSError>* error, NSError* made) {
  if (error) {
    *error = Ref<NSError>::adopt(made);
  } else {
    made->release();
  }
}

bool make_one(const std::string& path, bool existing_ok, Ref<NSError>* error) {
  if (mkdir(path.c_str(), 0777) == 0) return true;
  // Saved at once because the stat below may overwrite errno, which the message still needs.
  const int saved = errno;
  struct stat st{};
  // stat follows links, so a link to a folder counts as an existing folder; a plain file of that
  // name still fails.
  if (saved == EEXIST && existing_ok && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  set_error(error, NSError::create(kNSCocoaErrorDomain, saved == EACCES ? 513 : kNSFileWriteUnknownError,
                                   "The folder \u201c" + last_component(path) + "\u201d couldn\u2019t be created: " +
                                       std::system_category().message(saved) + "."));
  return false;
}

}  // namespace

bool create_directory(const std::string& path, bool intermediates, Ref<NSError>* error) {
  if (!intermediates) return make_one(path, false, error);
  // Starting at 1 skips the root slash: "/a/b/c" makes "/a", then "/a/b", and the full path last.
  // Parents already made stay when a later step fails.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    if (!make_one(path.substr(0, at), true, error)) return false;
  }
  return make_one(path, true, error);
}

bool set_posix_permissions(const std::string& path, unsigned mode, Ref<NSError>* error) {
  if (chmod(path.c_str(), mode) == 0) return true;
  set_error(error, NSError::posix(errno));
  return false;
}

bool remove_item(const std::string& path, Ref<NSError>* error) {
  struct stat st{};
  // lstat also finds a link whose target is gone. The check is needed because remove_all treats a
  // missing entry as success.
  if (lstat(path.c_str(), &st) != 0) {
    const int saved = errno;
    if (saved == ENOENT) {
      set_error(error, NSError::create(kNSCocoaErrorDomain, kNSFileNoSuchFileError,
                                       "\u201c" + last_component(path) +
                                           "\u201d couldn\u2019t be removed because it doesn\u2019t exist."));
    } else {
      set_error(error, NSError::posix(saved));
    }
    return false;
  }
  std::error_code failure;
  std::filesystem::remove_all(path, failure);
  if (!failure) return true;
  // A failure can come midway, with part of the folder already removed.
  set_error(error, NSError::create(kNSCocoaErrorDomain, kNSFileWriteUnknownError,
                                   "\u201c" + last_component(path) + "\u201d couldn\u2019t be removed: " +
                                       failure.message() + "."));
  return false;
}

}  // namespace qm::platform
