/*
 * Accepts or refuses an install request by text checks alone, with no network or file access. The
 * origin is parsed strictly first, and a request's URL is then compared with it as a byte prefix.
 * That comparison relies on a parsed origin ending in "/", so a longer host name that merely
 * starts the same doesn't match.
 */
#include "agent_install/release.h"

#include <cstdlib>

#include "base/text.h"

namespace qm::agent_install {

namespace {

constexpr size_t kMaxVersionChars = 64;
constexpr size_t kMaxUrlBytes = 2048;

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `label` counts the characters since the last dot, so 0 at a dot means an empty label, as in
// "a..b". A label has 1 to 63 letters, digits or hyphens, with no hyphen at either end; the last
// label's end is checked by the return.
bool is_host_name(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.back() == '.') return false;
  size_t label = 0;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '.') {
      if (label == 0 || host[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    if (!is_alnum(c) && c != '-') return false;
    if (label == 0 && c == '-') return false;
    if (++label > 63) return false;
  }
  return host.back() != '-';
}

bool is_port(std::string_view port) {
  // At most five digits keeps `value` at 99999 or less, so the sum can't overflow before the range
  // check. A leading zero is refused, so "0443" is no port.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionChars) return false;
  for (char c : version) {
    if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// No control character and no white space (Unicode's included: the
// non-ASCII spaces all begin with E1, E2, E3 or C2 in UTF-8).
bool is_plain_url_text(std::string_view url) {
  if (contains_control_char(url)) return false;
  for (size_t i = 0; i < url.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(url[i]);
    if (c == ' ') return false;
    // Bytes past the end read as 0, which keeps the look-ahead in bounds at the tail of the text.
    auto next = [&](size_t k) { return i + k < url.size() ? static_cast<unsigned char>(url[i + k]) : 0u; };
    if (c == 0xc2 && next(1) == 0xa0) return false;                                      // U+00A0
    if (c == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return false;                   // U+1680
    if (c == 0xe2 && next(1) == 0x80 && (next(2) <= 0x8a || next(2) == 0xa8 || next(2) == 0xa9 || next(2) == 0xaf))
      return false;                                                                      // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return false;                   // U+205F
    if (c == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return false;                   // U+3000
  }
  return true;
}

// Upper-case digits are refused, so a caller holding such a checksum must lower it first.
bool valid_sha256(std::string_view sha) {
  if (sha.size() != 64) return false;
  for (char c : sha) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<ReleaseOrigin> parse_release_origin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.size() <= kScheme.size() + 1 || text.substr(0, kScheme.size()) != kScheme || text.back() != '/') {
    return std::nullopt;
  }
  std::string_view authority = text.substr(kScheme.size(), text.size() - kScheme.size() - 1);
  std::string_view host = authority;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    if (!is_port(authority.substr(colon + 1))) return std::nullopt;
  }
  if (!is_host_name(host)) return std::nullopt;
  return ReleaseOrigin{std::string(text), std::string(authority)};
}

std::optional<ReleaseOrigin> configured_release_origin() {
  const char* value = std::getenv("QUILLMORET_RELEASE_ORIGIN");
  if (value == nullptr) return std::nullopt;
  return parse_release_origin(value);
}

std::optional<std::string> validate_release_request(const AgentInstallRequest& request, const ReleaseOrigin& origin) {
  if (!valid_version(request.version)) return std::string("Quillmoret release version is invalid");
  const std::string& url = request.url;
  // The prefix is compared byte for byte, so a URL that spells the host in another case is
  // refused.
  if (url.size() > kMaxUrlBytes || url.compare(0, origin.origin.size(), origin.origin) != 0 ||
      !is_plain_url_text(url)) {
    return "Quillmoret releases can only be installed from " + origin.host;
  }
  if (!valid_sha256(request.sha256)) return std::string("Quillmoret release checksum is invalid");
  return std::nullopt;
}

}  // namespace qm::agent_install
