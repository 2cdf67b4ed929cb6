// NSURLComponents, as far as the bridge reads it so far: the scheme and the
// host of a URL string, each absent when the string has none. A string that
// is not a URL reference (a character outside RFC 3986's set, a bad
// percent escape or a port that is not a number) gives no components, as
// componentsWithString: answers nil.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::platform {

struct URLComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> host;  // as written (not lower-cased), brackets of an IPv6 literal removed
};

std::optional<URLComponents> url_components(std::string_view text);

}  // namespace qm::platform
