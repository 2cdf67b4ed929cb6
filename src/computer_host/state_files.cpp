/*
 * Works out where computer state lives from the environment, then creates or checks private
 * folders and replaces private files there. A folder request looks at the target first, climbs
 * through missing parents by recursion, and creates folders on the way back down. Failures travel
 * up as error text and nullopt means success.
 */
#include "computer_host/state_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"

namespace qm::computer {

namespace {

constexpr const char* kOwnershipMessage = "Computer state must be a directory owned by this user";

// Expects the result of lstat, so a symbolic link is refused even when it leads to a directory.
// Mode 0750 gives 0750 & 077 = 050 and is refused; 0700 gives 0 and passes.
std::optional<std::string> check_existing(const std::string& path, const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::string(kOwnershipMessage);
  if ((st.st_mode & 077) != 0) return "Computer state must be a private directory: " + path;
  return std::nullopt;
}

}  // namespace

std::string computer_home_dir() {
  if (auto home = env_nonempty("QUILLMORET_COMPUTER_HOME")) return *home;
  const char* h = std::getenv("HOME");
  if (!h) return ".quillmoret/computer";
  return join_path(h, ".quillmoret/computer");
}

std::string computer_host_socket_path() { return join_path(computer_home_dir(), "computer-host.sock"); }

std::optional<std::string> ensure_private_state_dir(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return check_existing(path, st);
  if (errno != ENOENT) return os_error_text(errno);
  // Missing: make the parents first (each new one private as well).
  std::string parent = parent_path(path);
  // Stops the climb where no further parent can be split off. With only /a present, /a/b/c first
  // recurses to make /a/b. A parent that already exists is not checked for owner or mode.
  if (parent != path && parent != "." && parent != "/") {
    struct stat pst {};
    if (::lstat(parent.c_str(), &pst) != 0) {
      if (errno != ENOENT) return os_error_text(errno);
      if (auto failed = ensure_private_state_dir(parent)) return failed;
    }
  }
  if (::mkdir(path.c_str(), 0700) != 0) {
    // Something else created the path after the lstat above, so it must pass the same check as a
    // folder found at the start.
    if (errno != EEXIST) return os_error_text(errno);
    if (::lstat(path.c_str(), &st) != 0) return os_error_text(errno);
    return check_existing(path, st);
  }
  return std::nullopt;
}

std::optional<std::string> write_private_file_atomically(const std::string& path, std::string_view bytes) {
  if (const int failure = write_file_atomically(path, bytes, 0600)) return os_error_text(failure);
  return std::nullopt;
}

}  // namespace qm::computer
