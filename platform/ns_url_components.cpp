/*
 * Splits a URL string into its components by cutting a view of it down step by step. The
 * characters and escapes are checked first, over the whole text. Then the fragment, query and
 * scheme come off, and what remains is either a plain path or "//", an authority and a path. The
 * order matters, since each cut relies on the earlier delimiters being gone.
 */
#include "platform/ns_url_components.h"

#include <cctype>

namespace qm::platform {
namespace {

bool is_allowed(unsigned char c) {
  if (std::isalnum(c)) return true;
  // "%" passes here; `valid_characters` checks the two digits after it.
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_characters(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!is_allowed(c)) return false;
    // In "%4" the index i + 2 is 2, the size, so the escape is cut short and refused; "%41"
    // passes.
    if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                     !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return false;
    }
  }
  return true;
}

bool valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (const char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

std::optional<URLComponents> url_components(std::string_view text) {
  if (!valid_characters(text)) return std::nullopt;
  URLComponents parts;
  std::string_view rest = text;
  // The fragment goes first because it may itself contain "?".
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  // The colon must come before any slash, so "a/b:c" is all path. Without a slash `find` gives
  // npos, which is above every index. An invalid scheme such as "1a:" also stays in the path.
  if (const size_t colon = rest.find(':');
      colon != std::string_view::npos && colon < rest.find('/') && valid_scheme(rest.substr(0, colon))) {
    parts.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  // "mailto:x" ends here with path "x" and no host.
  if (!rest.starts_with("//")) {
    parts.percent_encoded_path = std::string(rest);
    return parts;
  }
  rest.remove_prefix(2);
  const size_t authority_end = rest.find('/');
  std::string_view authority = rest.substr(0, authority_end);
  parts.percent_encoded_path = authority_end == std::string_view::npos ? "" : std::string(rest.substr(authority_end));
  // The last "@" ends the user info, and the first colon within it splits off the password:
  // "u:p:q@h" gives "u", "p:q" and host "h".
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    const size_t colon = user_info.find(':');
    parts.user = std::string(user_info.substr(0, colon));
    if (colon != std::string_view::npos) parts.password = std::string(user_info.substr(colon + 1));
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
  // "[::1]:80" gives "::1" and 80.
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::nullopt;
    if (!after.empty()) {
      port = after.substr(1);
      has_port = true;
    }
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    has_port = true;
  }
  if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  // Eighteen digits always fit in int64_t, so the sum below cannot overflow.
  if (port.size() > 18) return std::nullopt;
  int64_t number = 0;
  for (const char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    number = number * 10 + (c - '0');
  }
  // "http://h:" has no port.
  if (has_port && !port.empty()) parts.port = number;
  parts.host = std::string(host);
  return parts;
}

}  // namespace qm::platform
