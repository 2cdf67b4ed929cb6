/*
 * Puts the driver executable into the runtime folder of the computer home. install_native_driver
 * returns at once when the driver is there; otherwise it reads the address and digest from the
 * environment, downloads under a unique name, compares the hash, unpacks, and moves the executable
 * to its final path. The order matters: tar sees the archive after its digest has matched. Errors
 * come back as text in the JsonOutcome, and success as a JSON object.
 */
#include "computer_host/native/install_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/scoped_fd.h"
#include "computer_host/backend/helper_process.h"
#include "computer_host/host_tools.h"
#include "computer_host/native/desktop_driver.h"
#include "computer_host/state_files.h"

namespace qm::computer {

namespace {

// Longer than curl's own --max-time of 180, so curl normally ends first and can report its own
// error.
constexpr uint64_t kDownloadTimeoutSeconds = 190;
constexpr uint64_t kUnpackTimeoutSeconds = 60;
constexpr const char* kDriverName = "cua-driver";

bool is_regular_file(const std::string& path, bool follow_links) {
  struct stat st {};
  // stat accepts a symlink that leads to a regular file; lstat accepts the file itself and nothing
  // else.
  const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  return r == 0 && S_ISREG(st.st_mode);
}

bool is_lower_hex_digest(const std::string& text) {
  // 64 characters are the 32 bytes of a SHA-256. Capitals are refused because the digest is later
  // compared as text with the lower-case output of file_sha256.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The SHA-256 of the file in lower-case hex, or nullopt with `error` set.
std::optional<std::string> file_sha256(const std::string& path, std::string* error) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) {
    *error = os_error_text(errno);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    *error = "SHA-256 is not available";
    return std::nullopt;
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A read interrupted by a signal took no bytes, so repeating it leaves the hash unaffected.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = os_error_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf, static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Two hex digits and the terminating zero; the byte 10 becomes "0a", which keeps the length
    // fixed.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

// The first entry directly inside `runtime` (in directory order) that holds
// a regular file named cua-driver.
std::optional<std::string> find_unpacked_driver(const std::string& runtime) {
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::opendir(runtime.c_str()));
  if (!dir) return std::nullopt;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Looks one level down and no deeper: runtime/NAME/cua-driver. Links are not followed, so a
    // symlink of that name inside the archive is not picked.
    const std::string candidate = join_path(join_path(runtime, name), kDriverName);
    if (is_regular_file(candidate, false)) return candidate;
  }
  return std::nullopt;
}

std::string program_path(const char* name) {
  // Falls back to /usr/bin when the lookup finds nothing, so a missing tool shows up as a failure
  // to run it.
  return find_executable(name).value_or(std::string("/usr/bin/") + name);
}

}  // namespace

std::string native_driver_path(const std::string& computer_home) {
  return join_path(join_path(computer_home, "runtime"), kDriverName);
}

JsonOutcome install_native_driver(const std::string& home) {
  const std::string driver = native_driver_path(home);
  Json done = Json::object();
  done["installed"] = true;
  done["path"] = to_valid_utf8(driver);
  // Links are followed here, so a symlink to an existing driver counts as installed. This path
  // needs neither setting and uses no network.
  if (is_regular_file(driver, true)) return done;

  const auto url = env_nonempty(kCuaDriverUrlVariable);
  const auto digest = env_nonempty(kCuaDriverSha256Variable);
  // A malformed digest is answered like a missing one, before any folder is made or anything is
  // downloaded.
  if (!url || !digest || !is_lower_hex_digest(*digest)) return std::string(kCuaDriverNotConfigured);

  const std::string runtime = join_path(home, "runtime");
  if (auto failed = ensure_private_state_dir(runtime)) return *failed;
  // The fresh UUID keeps two installations at the same time from writing to one file.
  const std::string download = join_path(runtime, "download-" + new_uuid_v4() + ".tar.gz");
  // The argument --proto =https also holds for the redirects that --location follows, and --fail
  // turns an HTTP error status into a failed run instead of a saved error page.
  auto fetched = run_helper_process({program_path("curl"),
                                     {"--fail", "--location", "--proto", "=https", "--tlsv1.2", "--max-time", "180",
                                      "--max-filesize", "150000000", "--output", download, *url},
                                     helper_environment({}),
                                     ""},
                                    "", kDownloadTimeoutSeconds);
  if (fetched.error) {
    // A partial download is of no use to anyone.
    (void)::unlink(download.c_str());
    return *fetched.error;
  }
  std::string error;
  const auto sum = file_sha256(download, &error);
  if (!sum) return error;
  // A mismatch removes the archive and ends the installation before tar has read any of it.
  if (*sum != *digest) {
    (void)::unlink(download.c_str());
    return std::string("Cua Driver download failed SHA-256 verification");
  }
  auto unpacked = run_helper_process({program_path("tar"), {"-xzf", download, "-C", runtime}, helper_environment({}), ""},
                                     "", kUnpackTimeoutSeconds);
  if (unpacked.error) return *unpacked.error;
  (void)::unlink(download.c_str());
  // Finding nothing is not yet an error: an archive with cua-driver at its top level has already
  // been unpacked to the final path, which the check below accepts.
  if (auto found = find_unpacked_driver(runtime)) {
    // Source and target lie under the same runtime folder, so the move is normally a rename within
    // one file system, and the final path never shows a half-copied file.
    if (::rename(found->c_str(), driver.c_str()) != 0) return os_error_text(errno);
  }
  if (!is_regular_file(driver, true)) return std::string("Verified Cua archive did not contain the expected executable");
  done["version"] = kCuaDriverVersion;
  done["next"] = "Open a computer; grant CuaDriver Accessibility and Screen Recording when macOS asks.";
  return done;
}

}  // namespace qm::computer
