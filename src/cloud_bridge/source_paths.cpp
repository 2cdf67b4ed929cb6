/*
 * Decides from its spelling alone whether a relative path may be read or captured. The path is
 * split at slashes and each name is brought to a canonical form, then compared with the protected
 * names; one refused name refuses the whole path.
 */
#include "cloud_bridge/source_paths.h"

#include <utf8proc.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace qm::cloud_bridge {
namespace {

// utf8proc allocates the output with malloc, so it is copied and freed here. A negative length is
// an error code, such as for invalid UTF-8.
std::optional<std::string> utf8proc_transform(std::string_view text, int options) {
  utf8proc_uint8_t* out = nullptr;
  utf8proc_ssize_t length =
      utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                   &out, static_cast<utf8proc_option_t>(options));
  if (length < 0) {
    return std::nullopt;
  }
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  std::free(out);
  return result;
}

// NFKC, then full default case folding, then NFC.
std::optional<std::string> canonical_name(std::string_view name) {
  // The compatibility step turns a full-width ".ＧＩＴ" into ".GIT", which the folding below makes
  // ".git".
  auto nfkc = utf8proc_transform(name, UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT);
  if (!nfkc) {
    return std::nullopt;
  }
  auto folded = utf8proc_transform(*nfkc, UTF8PROC_CASEFOLD);
  if (!folded) {
    return std::nullopt;
  }
  return utf8proc_transform(*folded, UTF8PROC_STABLE | UTF8PROC_COMPOSE);
}

bool is_ascii(std::string_view text) {
  // The unsigned type matters: where plain char is signed, no value would reach 0x80.
  for (unsigned char c : text) {
    if (c >= 0x80) {
      return false;
    }
  }
  return true;
}

bool name_is_allowed(std::string_view name) {
  if (is_ascii(name)) {
    // An empty name comes from a doubled or trailing slash, as in "a//b" or "a/".
    if (name.empty()) {
      return false;
    }
    // A shortcut that relies on every non-empty protected name starting with a dot. A protected
    // name without one would need this test changed.
    if (name.front() != '.') {
      return true;
    }
    std::string lowered(name);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return !is_protected_path_component(lowered);
  }
  // A name that cannot be normalised (not UTF-8) is refused rather than
  // compared byte for byte.
  auto canonical = canonical_name(name);
  return canonical && !is_protected_path_component(*canonical);
}

}  // namespace

bool is_protected_path_component(std::string_view name) {
  static constexpr std::string_view kExact[] = {"", ".", "..", ".git", ".ssh", ".aws", ".gnupg", ".env", ".quillmoret"};
  for (std::string_view exact : kExact) {
    if (name == exact) {
      return true;
    }
  }
  // ".env.local" is refused by its prefix, while ".envrc" matches neither the prefix nor the exact
  // list.
  return name.starts_with(".env.") || name.starts_with(".quillmoret-prompt-");
}

bool is_allowed_source_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view name = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!name_is_allowed(name)) {
      return false;
    }
    if (slash == std::string_view::npos) {
      return true;
    }
    start = slash + 1;
  }
}

}  // namespace qm::cloud_bridge
