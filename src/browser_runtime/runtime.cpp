/*
 * Chooses the browser build for this host and checks what is already installed. The embedded
 * manifest is parsed, the row for the platform is picked, and environment settings then complete
 * its address, digest and size. read_verified_sha256 takes the resulting directory and artifact
 * and yields an executable only when the marker there agrees with the configured digest. The
 * executable override is a separate answer that the selection does not consult. Settings and files
 * are read again at each call, so two calls can differ.
 */
#include "browser_runtime/runtime.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "base/atomic_file.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "browser_remote/paths.h"

namespace qm {
std::string_view embedded_browser_runtime_manifest_json();
}  // namespace qm

namespace qm::browser {
namespace {

// The program is an x86-64 Linux program: the other rows are never chosen.
constexpr const char* kHostPlatform = "linux64";

// Upper case is refused because digests are compared as plain text, and sha256_hex_of_fd writes
// lower case.
bool is_lower_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "https://host" or "https://host:port", without a trailing slash.
std::optional<std::string> https_origin(std::string value) {
  constexpr std::string_view kScheme = "https://";
  if (!value.starts_with(kScheme)) return std::nullopt;
  if (value.size() > kScheme.size() + 1 && value.ends_with("/")) value.pop_back();
  const std::string_view authority = std::string_view(value).substr(kScheme.size());
  if (authority.empty()) return std::nullopt;
  for (char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    // Refuses spaces, control and non-ASCII bytes, and the characters that would start a path,
    // query, fragment or user name, since the manifest's path is appended directly to this value.
    if (u <= 0x20 || u >= 0x7f || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return std::nullopt;
  }
  return value;
}

std::optional<uint64_t> whole_number(std::string_view text) {
  // The largest 64-bit value has 20 digits, so longer text is refused even if it is only leading
  // zeros. Twenty digits can still overflow, which the loop catches.
  if (text.empty() || text.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives the maximum, while for 6 the limit drops
    // to 1844674407370955160 and the text is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The download settings applied to the manifest's artifact, or why not.
std::optional<std::string> apply_download_settings(Artifact& artifact) {
  const auto origin = env_nonempty(kBrowserRuntimeOriginVariable);
  const auto digest = env_nonempty(kBrowserRuntimeSha256Variable);
  // Origin and digest are needed together. Only the size is optional, and without it the
  // manifest's size stands.
  if (!origin || !digest) return std::string(kBrowserRuntimeNotConfiguredText);
  const auto base = https_origin(*origin);
  if (!base) return std::string(kBrowserRuntimeOriginVariable) + " must be an https:// origin: " + *origin;
  if (!is_lower_hex_digest(*digest)) {
    return std::string(kBrowserRuntimeSha256Variable) + " must be 64 lower-case hexadecimal digits";
  }
  if (const auto size = env_nonempty(kBrowserRuntimeSizeVariable)) {
    const auto bytes = whole_number(*size);
    if (!bytes) return std::string(kBrowserRuntimeSizeVariable) + " must be a whole number of bytes: " + *size;
    // This is the first change to the artifact and comes after the last check, so a failure leaves
    // it as it was.
    artifact.size = *bytes;
  }
  artifact.url = *base + artifact.url;
  artifact.sha256 = *digest;
  return std::nullopt;
}

}  // namespace

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  // One execute bit for anybody is enough, so true does not prove that this process may run the
  // file.
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

std::optional<BrowserOverride> browser_executable_override() {
  auto value = env_nonempty(kBrowserExecutableVariable);
  if (!value) return std::nullopt;
  if (!is_executable_file(*value)) {
    // A wrong setting comes back as an error and not as nullopt, so the caller can tell it from no
    // setting at all.
    return BrowserOverride{{}, std::string(kBrowserExecutableVariable) + " is not an executable file: " + *value};
  }
  return BrowserOverride{*value, {}};
}

std::string_view embedded_browser_runtime_manifest() { return embedded_browser_runtime_manifest_json(); }

// Stops at the first thing wrong. Other members are not looked at, and an empty artifact list is
// accepted here and fails later, when no row matches the host.
std::variant<Manifest, std::string> parse_browser_runtime_manifest(std::string_view text) {
  std::string error;
  auto parsed = parse_json_strict(text, &error);
  if (!parsed) return error;
  if (!parsed->is_object()) return std::string("the manifest must be an object");
  const Json* version = json_member(*parsed, "version");
  if (!version) return std::string("missing field \"version\"");
  if (!version->is_string()) return std::string("\"version\" must be a string");
  const Json* artifacts = json_member(*parsed, "artifacts");
  if (!artifacts) return std::string("missing field \"artifacts\"");
  if (!artifacts->is_array()) return std::string("\"artifacts\" must be an array");
  Manifest manifest;
  manifest.version = version->get<std::string>();
  for (size_t i = 0; i < artifacts->size(); ++i) {
    const Json& row = (*artifacts)[i];
    // Counts from zero, so the first row's message reads like: artifact 0: missing field "url".
    const std::string where = "artifact " + std::to_string(i) + ": ";
    if (!row.is_object()) return where + "must be an object";
    Artifact artifact;
    for (auto [name, slot] : {std::pair<const char*, std::string*>{"platform", &artifact.platform},
                              {"url", &artifact.url},
                              {"sha256", &artifact.sha256},
                              {"executable", &artifact.executable}}) {
      const Json* member = json_member(row, name);
      if (!member) return where + "missing field \"" + name + "\"";
      if (!member->is_string()) return where + "\"" + name + "\" must be a string";
      *slot = member->get<std::string>();
    }
    const Json* size = json_member(row, "size");
    if (!size) return where + "missing field \"size\"";
    // Fractions, negative numbers and quoted digits are refused here, so the conversion below
    // cannot change the value.
    if (!size->is_number_unsigned()) return where + "\"size\" must be a whole number of bytes";
    artifact.size = size->get<uint64_t>();
    manifest.artifacts.push_back(std::move(artifact));
  }
  return manifest;
}

std::variant<RuntimeSelection, SelectionFailure> select_browser_runtime_artifact() {
  auto parsed = parse_browser_runtime_manifest(embedded_browser_runtime_manifest());
  if (auto* error = std::get_if<std::string>(&parsed)) {
    // Counts as unsupported because no download setting can repair a manifest that is compiled in.
    return SelectionFailure{"Invalid browser runtime manifest: " + *error, true, {}, 0};
  }
  RuntimeSelection selection;
  selection.manifest = std::get<Manifest>(std::move(parsed));
  // Points into selection.manifest, so the manifest must be in place before the loop and its list
  // must not change while this is used.
  const Artifact* chosen = nullptr;
  for (const auto& artifact : selection.manifest.artifacts) {
    if (artifact.platform == kHostPlatform) {
      chosen = &artifact;
      break;
    }
  }
  if (!chosen) return SelectionFailure{"No browser runtime artifact for this host", true, {}, 0};
  // The settings go into a copy. The manifest's row stays untouched, which is why the failure
  // below can still report the manifest's own size through chosen.
  selection.artifact = *chosen;
  if (auto failed = apply_download_settings(selection.artifact)) {
    return SelectionFailure{*failed, false, selection.manifest.version, chosen->size};
  }
  // The version is part of the path, so a new version gets a folder of its own, such as
  // runtimes/1.2/linux64, beside the old one.
  selection.runtime_dir =
      join_path(join_path(join_path(browser_home_dir(), "runtimes"), selection.manifest.version), kHostPlatform);
  return selection;
}

std::optional<std::string> read_verified_sha256(const std::string& runtime_dir, const Artifact& artifact) {
  std::string marker;
  if (read_file_prefix(join_path(runtime_dir, ".verified-sha256"), 4096, marker, true) != 0) return std::nullopt;
  // Only the marker is compared and the installed files are not hashed again. Trimming allows a
  // final newline, and a changed digest setting makes an existing installation count as absent.
  if (trim_unicode_white_space(to_valid_utf8(marker)) != artifact.sha256) return std::nullopt;
  const std::string executable = join_path(runtime_dir, artifact.executable);
  if (!is_executable_file(executable)) return std::nullopt;
  return executable;
}

// Hashing starts at the descriptor's current offset and leaves it at the end of the data. The
// descriptor stays open and belongs to the caller.
std::optional<std::string> sha256_hex_of_fd(int fd, std::string* error) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    *error = "SHA-256 is not available";
    return std::nullopt;
  }
  std::unique_ptr<char[]> block(new char[1 << 16]);
  for (;;) {
    const ssize_t n = ::read(fd, block.get(), 1 << 16);
    // A read interrupted by a signal has consumed nothing, so it is repeated before the general
    // error test sees it.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = os_error_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), block.get(), static_cast<size_t>(n));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The high half of each byte comes first, so 0xAF becomes "af". SHA-256 gives 32 bytes and so 64
  // digits, the form is_lower_hex_digest accepts.
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace qm::browser
