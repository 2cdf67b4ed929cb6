/*
 * Lists the generations in the store and checks them against their manifests. `readManifest` is
 * the gate the other operations rely on: it goes from the directory to the manifest and then to
 * each listed file, stops at the first failure, and hashes contents only at the full level.
 * Nothing here takes a lease, so a result can be out of date as soon as it is returned; callers
 * that need it to hold take a lease and check again.
 */
#include "runtime_launcher/runtime_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/atomic_file.h"
#include "platform/directory_listing.h"
#include "platform/file_attributes.h"
#include "platform/home_folder.h"
#include "platform/sha256.h"
#include "runtime_launcher/release_feed.h"

namespace qm::runtime_launcher {

namespace {

constexpr size_t kHashPieceBytes = 4 * 1024 * 1024;
constexpr size_t kMaxManifestBytes = 1024 * 1024;

RuntimeFailure invalid_payload(std::string what) { return QuillmoretRuntimeError::invalidPayload(std::move(what)); }

// Trailing slashes are dropped first: "/a/b//" gives "b".
std::string last_component(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Gives "." for a bare name and "/" for an entry of the root directory, so the result is never
// empty.
std::string parent_of(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

// Strict, so equal times compare false both ways, as the sort needs. Nanoseconds count only when
// the seconds are equal.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

std::string QuillmoretRuntimeStore::defaultRoot() {
  auto home = platform::home_folder();
  if (!home) return {};
  return *home + "/Library/Application Support/Quillmoret.dev/AgentRuntimes";
}

std::vector<Generation> QuillmoretRuntimeStore::generations(const std::string& root) {
  std::vector<Generation> out;
  auto entries = platform::list_directory(root);
  if (!entries) return out;
  for (const auto& entry : *entries) {
    // This also passes over the store's own `.stage-`, `.invalid-` and `.runtime-lease` entries,
    // whose names are not digests.
    if (!is_lowercase_sha256(entry.name)) continue;
    // An entry whose attributes could not be read is skipped like a non-directory, and so is a
    // link to a directory.
    if (!entry.attributes || !entry.attributes->is_directory || entry.attributes->is_symlink) continue;
    out.push_back({entry.path, entry.attributes->modified});
  }
  std::stable_sort(out.begin(), out.end(), [](const Generation& a, const Generation& b) { return later(a.modified, b.modified); });
  return out;
}

RuntimeResult<Nothing> QuillmoretRuntimeStore::requireRealDirectory(const std::string& path) {
  int error = 0;
  auto attributes = platform::entry_attributes(path, &error);
  if (!attributes) return posix_failure(error);
  if (!attributes->is_directory || attributes->is_symlink) return invalid_payload(last_component(path));
  return Nothing{};
}

RuntimeResult<std::string> QuillmoretRuntimeStore::hashFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return posix_failure(errno);
  platform::Sha256 digest;
  std::vector<char> piece(kHashPieceBytes);
  for (;;) {
    ssize_t n = ::read(fd, piece.data(), piece.size());
    // A signal before any data arrived is not an error; the read is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may change errno.
      int error = errno;
      ::close(fd);
      return posix_failure(error);
    }
    if (n == 0) break;
    digest.update(piece.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  return digest.hex_digest();
}

RuntimeResult<QuillmoretRuntimeManifest> QuillmoretRuntimeStore::readManifest(const std::string& directory,
                                                                            Verification level) {
  if (auto checked = requireRealDirectory(directory); checked.index() == 1) return std::get<1>(checked);
  std::string bytes;
  // One byte more than the limit is asked for, so that a file of exactly 1 MiB can be told from a
  // longer one.
  if (int error = read_file_prefix(directory + "/runtime.json", kMaxManifestBytes + 1, bytes); error != 0) {
    return posix_failure(error);
  }
  if (bytes.size() > kMaxManifestBytes) return RuntimeFailure(QuillmoretRuntimeError::invalidManifest());
  auto decoded = QuillmoretRuntimeManifest::decode(bytes);
  if (decoded.index() == 1) return decoded;
  const auto& manifest = std::get<0>(decoded);
  for (const auto& [relative, record] : manifest.files) {
    const std::string path = directory + "/" + relative;
    // Both listed files sit in `bin`, which must itself be a real directory; otherwise a link
    // there could lead the checks to files outside the generation.
    if (auto parent = requireRealDirectory(parent_of(path)); parent.index() == 1) return std::get<1>(parent);
    int error = 0;
    auto attributes = platform::entry_attributes(path, &error);
    if (!attributes) return posix_failure(error);
    // The size is compared before any hashing, so a truncated file is found without reading it.
    if (!attributes->is_regular || attributes->is_symlink || attributes->size != record.size) {
      return invalid_payload(relative);
    }
    if (!platform::is_executable_by_user(path)) return invalid_payload(relative);
    if (level == Verification::full) {
      auto hash = hashFile(path);
      if (hash.index() == 1) return std::get<1>(hash);
      // Both sides are lower-case hex: `decode` insists on it for the record and hashFile produces
      // it.
      if (std::get<0>(hash) != record.sha256) return invalid_payload(relative);
    }
  }
  return decoded;
}

RuntimeResult<Nothing> QuillmoretRuntimeStore::writeManifest(const QuillmoretRuntimeManifest& manifest,
                                                            const std::string& directory) {
  // The manifest is not validated here; `readManifest` does that when it is read back.
  if (int error = write_file_atomically(directory + "/runtime.json", manifest.encode()); error != 0) return posix_failure(error);
  return Nothing{};
}

}  // namespace qm::runtime_launcher
