// The release feed: the newest release and one archive per target. Decoded
// strictly, then every field the launcher relies on is checked.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_launcher/runtime_error.h"

namespace qm::runtime_launcher {

struct QuillmoretReleaseFeed {
  struct Artifact {
    std::string url;
    std::string sha256;
    bool operator==(const Artifact&) const = default;
  };

  std::string version;
  std::string channel;
  std::string commit;
  std::map<std::string, Artifact> artifacts;

  // `release_host` is the host of the feed's own address: the current
  // target's archive must be served from it over https.
  static RuntimeResult<QuillmoretReleaseFeed> decode(std::string_view bytes, std::string_view release_host);

  // The current target's archive, or none.
  std::optional<Artifact> artifact() const;

  bool operator==(const QuillmoretReleaseFeed&) const = default;
};

// The scheme and host of an absolute URL; nullopt for a text that is not one.
struct UrlParts {
  std::string scheme;
  std::optional<std::string> host;
};
std::optional<UrlParts> parse_url(std::string_view text);

// Exactly 64 characters of 0-9 and a-f.
bool is_lowercase_sha256(std::string_view text);

}  // namespace qm::runtime_launcher
