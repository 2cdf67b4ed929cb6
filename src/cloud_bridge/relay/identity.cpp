#include "cloud_bridge/relay/identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "cloud_bridge/crypto/sha256.h"

namespace qm::cloud_bridge {
namespace {

constexpr const char kKeyFile[] = "relay-private-key";
constexpr const char kInvalidIdentity[] = "Invalid saved cloud relay identity";

// Writes the key to a private file of its own and links it to `path`, so a
// key file is never replaced and never seen half written. 0 when this key
// was linked, EEXIST when another load was first, or the errno.
int link_new_key(const std::string& path, const X25519Key& key) {
  const std::string temp = join_path(parent_path(path), "." + std::string(kKeyFile) + ".new-" + new_uuid_v4());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  int err = 0;
  if (::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) err = errno ? errno : EIO;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::link(temp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(temp.c_str());
  return err;
}

// Reads the key file: 0 and the key, or the errno (EINVAL for a file that
// does not hold exactly 32 bytes).
int read_key(const std::string& path, X25519Key& key) {
  std::string bytes;
  if (int err = read_file_prefix(path, key.size() + 1, bytes, /*regular_only=*/true); err != 0) return err;
  if (bytes.size() != key.size()) return EINVAL;
  std::memcpy(key.data(), bytes.data(), key.size());
  return 0;
}

}  // namespace

std::string relay_host_id(const X25519Key& public_key) {
  const Sha256Digest digest =
      sha256(std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()));
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

TextResult<RelayIdentity> load_relay_identity(const std::string& bridge_dir, const Workspace& workspace) {
  using Loaded = TextResult<RelayIdentity>;
  const std::string folder = workspace_folder(bridge_dir, workspace.id);
  for (const std::string& dir : {bridge_dir, folder}) {
    if (auto refused = ensure_bridge_folder(dir)) return Loaded::failure(*refused);
  }
  const std::string path = join_path(folder, kKeyFile);
  RelayIdentity loaded;
  int err = read_key(path, loaded.private_key);
  if (err == ENOENT) {
    X25519Key fresh;
    secure_random_bytes(fresh.data(), fresh.size());
    err = link_new_key(path, fresh);
    if (err == 0) loaded.private_key = fresh;
    else if (err == EEXIST) err = read_key(path, loaded.private_key);
    else return Loaded::failure(os_error_text(err));
  }
  if (err == EINVAL) return Loaded::failure(kInvalidIdentity);
  if (err != 0) return Loaded::failure(os_error_text(err));

  auto public_key = x25519_public_from_secret(loaded.private_key);
  if (!public_key) return Loaded::failure(kInvalidIdentity);
  const std::string_view public_bytes(reinterpret_cast<const char*>(public_key->data()), public_key->size());
  loaded.identity = Json{{"public_key", encode_base64(public_bytes)},
                         {"host_id", relay_host_id(*public_key)},
                         {"enabled", workspace.relay.has_value()}};
  return loaded;
}

}  // namespace qm::cloud_bridge
