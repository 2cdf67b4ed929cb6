/*
 * Turns the host's text for a cache directory into a canonical path, or into one sentence saying
 * why it was refused. The text is checked and split first, so a malformed path fails before
 * anything is created on disk. The walk then opens each component relative to its parent's
 * descriptor, which ties the checks to the directory actually opened rather than to a path that is
 * looked up again. Owner and mode are tested on the last directory alone.
 */
#include "chromium_bridge/runtime/cache_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qm::chromium_bridge {
namespace {

constexpr int kDirectoryOpen = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
constexpr const char* kLinkText = "Chromium cache root components must be real directories, not symbolic links.";
constexpr const char* kNotDirectoryText = "Chromium cache root contains a non-directory component.";

std::nullopt_t fail(std::string* failure, const char* text) {
  if (failure) *failure = text;
  return std::nullopt;
}

// Why a no-follow directory open of `name` in `parent` failed.
const char* open_failure_text(int parent, const std::string& name, int error) {
  // ENOTDIR alone does not tell a plain file from a link, since a no-follow directory open can
  // report it for both; the lstat-style lookup decides which sentence fits.
  if (error == ENOTDIR) {
    struct stat st{};
    if (fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode)) return kNotDirectoryText;
  }
  return kLinkText;
}

}  // namespace

std::optional<std::string> PrepareSecureCacheRoot(const char* cache_root, std::string* failure) {
  const std::string_view text = cache_root ? std::string_view(cache_root) : std::string_view();
  // The text must survive the UTF-8 conversion unchanged, so input with invalid bytes is refused
  // rather than silently repaired into another path.
  if (text.empty() || text.front() != '/' || qm::to_valid_utf8(text) != text) {
    return fail(failure, "Chromium cache root must be an absolute UTF-8 path.");
  }
  if (text.size() < 2) return fail(failure, "Chromium cache root must be a non-root absolute path.");
  if (text.size() >= 1024) return fail(failure, "Chromium cache root is too long.");

  std::vector<std::string> components;
  // For "/a/b" this yields "a" (start 1, slash 2), then "b" (start 3, no slash). "/a/" leaves an
  // empty last piece and gets the trailing-separator message, while the empty piece inside "/a//b"
  // counts as an unsafe component.
  for (size_t start = 1;;) {
    const size_t slash = text.find('/', start);
    const std::string_view component = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (component.empty() && slash == std::string_view::npos) {
      return fail(failure, "Chromium cache root must not end with a separator.");
    }
    if (component.empty() || component == "." || component == ".." || component.size() >= 256) {
      return fail(failure, "Chromium cache root contains an unsafe path component.");
    }
    components.emplace_back(component);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  int current = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (current < 0) return fail(failure, "Could not open the filesystem root while validating the Chromium cache.");
  for (const std::string& name : components) {
    int next = openat(current, name.c_str(), kDirectoryOpen);
    if (next < 0 && errno == ENOENT) {
      // EEXIST means something appeared under this name after the first open. That is accepted
      // here because the second no-follow open and the fstat below judge whatever is there now.
      if (mkdirat(current, name.c_str(), 0700) != 0 && errno != EEXIST) {
        close(current);
        return fail(failure, "Could not create the Chromium cache root.");
      }
      next = openat(current, name.c_str(), kDirectoryOpen);
    }
    if (next < 0) {
      // The errno of the failed open is read before close, which may overwrite it.
      const char* why = open_failure_text(current, name, errno);
      close(current);
      return fail(failure, why);
    }
    struct stat st{};
    if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
      close(next);
      close(current);
      return fail(failure, kNotDirectoryText);
    }
    close(current);
    current = next;
  }

  // The root itself: this user's, not writable by others (what others could
  // have placed inside is not ours to trust), then exactly 0700.
  struct stat st{};
  // The order matters: group or world write permission is refused before fchmod could hide it. The
  // second fstat confirms the mode really became 0700, with the set-id and sticky bits clear as
  // well.
  const bool owned = fstat(current, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                     (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && fchmod(current, 0700) == 0 &&
                     fstat(current, &st) == 0 && (st.st_mode & 07777) == 0700;
  close(current);
  if (!owned) return fail(failure, "Chromium cache root must be an owned private directory.");

  char* resolved = realpath(std::string(text).c_str(), nullptr);
  if (!resolved || std::string_view(resolved).size() >= 1024) {
    free(resolved);
    return fail(failure, "Could not canonicalize the validated Chromium cache root.");
  }
  std::string canonical(resolved);
  free(resolved);
  return canonical;
}

}  // namespace qm::chromium_bridge
