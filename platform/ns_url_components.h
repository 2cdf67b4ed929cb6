// NSURLComponents, as Foundation parses a URL string: the scheme, user,
// password, host, port, percent-encoded path, query and fragment. A
// component the string has not is absent; the user, password, query and
// fragment count as present when written empty ("http://h/?" has an empty
// query). A string that is not a URL reference (a character outside RFC
// 3986's set, a bad percent escape, a port that is not a number or an
// unclosed IPv6 literal) gives no components, as componentsWithString:
// answers nil.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

struct URLComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> host;  // as written (not lower-cased), brackets of an IPv6 literal removed
  std::optional<int64_t> port;
  std::string percent_encoded_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

std::optional<URLComponents> url_components(std::string_view text);

}  // namespace qm::platform
