/*
 * Brings the bridge's files on disk in line with the texts compiled into the program and gives the
 * path of the script to run. stage_device_bridge_files first secures the folder, then compares
 * each file with its embedded bytes and publishes only those that differ. Publishing writes a
 * temporary file in the same folder and renames it, so a reader of the final name sees the old
 * text or the new one, not a part of either.
 */
#include "device/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"

namespace qm {
// The bridge's files, compiled in from src/device/bridge/.
std::string_view embedded_device_bridge_mjs();
std::string_view embedded_device_leases_mjs();
std::string_view embedded_device_mcp_mjs();
std::string_view embedded_device_viewer_clipboard_mjs();
std::string_view embedded_device_bridge_package_json();
std::string_view embedded_device_bridge_lock_json();
}  // namespace qm

namespace qm::device {

namespace {

constexpr std::string_view kBridgeProgram = "device-bridge.mjs";

// Asks for one byte more than expected so that a longer file does not match: with 100 embedded
// bytes, a 101-byte file that begins with them still differs. A read error also counts as
// different, which leads to a rewrite.
bool holds_bytes(const std::string& path, std::string_view bytes) {
  std::string now;
  return read_file_prefix(path, bytes.size() + 1, now, true) == 0 && now == bytes;
}

int write_whole(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered, so each round continues at `done`; an interrupted
    // call is repeated without moving on.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Through `.<name>.<uuid>.tmp` beside the file: created exclusively, never
// through a link, then renamed over the file.
std::optional<std::string> publish_file(const std::string& dir, const StagedFile& file) {
  const std::string name(file.name);
  const std::string target = join_path(dir, name);
  const std::string temporary = join_path(dir, "." + name + "." + new_uuid_v4() + ".tmp");
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return "Cannot stage " + name + ": " + os_error_text(errno);
  int err = write_whole(fd, file.bytes);
  // close can report a write error late, so it counts as a failure too, but an earlier error from
  // write_whole is kept as the cause.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temporary.c_str());
    return "Cannot stage " + name + ": " + os_error_text(err);
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    // Saved before unlink, which may change errno.
    err = errno;
    ::unlink(temporary.c_str());
    return "Cannot publish " + name + ": " + os_error_text(err);
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> device_bridge_dir() {
  auto home = home_dir();
  if (!home || home->empty()) return Result<std::string>::failure("HOME is not set");
  return join_path(*home, ".quillmoret/device-bridge");
}

std::vector<StagedFile> device_bridge_files() {
  return {
      {kBridgeProgram, embedded_device_bridge_mjs()},
      {"device-leases.mjs", embedded_device_leases_mjs()},
      {"device-mcp.mjs", embedded_device_mcp_mjs()},
      {"device-viewer-clipboard.mjs", embedded_device_viewer_clipboard_mjs()},
      {"device-bridge-package.json", embedded_device_bridge_package_json()},
      {"device-bridge-lock.json", embedded_device_bridge_lock_json()},
  };
}

Result<std::string> stage_device_bridge_files(const std::string& dir) {
  struct stat st;
  // Must be asked before ensure_private_dir, which may create the folder. It only chooses the
  // wording of the failure; lstat makes a dangling link count as existing.
  const bool existed = ::lstat(dir.c_str(), &st) == 0;
  std::string why;
  if (!ensure_private_dir(dir, &why)) {
    return Result<std::string>::failure((existed ? "Cannot protect device state: " : "Cannot create device state: ") +
                                        why);
  }
  for (const auto& file : device_bridge_files()) {
    if (holds_bytes(join_path(dir, file.name), file.bytes)) continue;
    // The first failure ends the staging. Files already published stay in place, and the next call
    // skips them because their bytes match.
    if (auto failed = publish_file(dir, file)) return Result<std::string>::failure(*failed);
  }
  return join_path(dir, kBridgeProgram);
}

}  // namespace qm::device
