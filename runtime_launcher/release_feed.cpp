/*
 * Turns the feed's JSON into a checked record and splits URLs into scheme and host. Decoding has
 * two stages: first the shape of the whole document, where a failure carries the text left in a
 * shared `error` string, then the values the current target needs, where a failure is a
 * QuillmoretRuntimeError instead. The URL parser serves both stages, and artifact() selects the
 * entry that the second one examines.
 */
#include "runtime_launcher/release_feed.h"

#include <algorithm>

#include "base/json.h"

namespace qm::runtime_launcher {

namespace {

// Plain range tests give the same answer in every locale and accept negative char values, which
// the <cctype> functions do not.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The member as a string; a missing member or another type is the
// decoder's failure, named after the key.
std::optional<std::string> string_member(const Json& object, std::string_view key, std::string* error) {
  const Json* value = json_member(object, key);
  if (!value) {
    *error = "The data couldn't be read because the key \"" + std::string(key) + "\" is missing.";
    return std::nullopt;
  }
  if (!value->is_string()) {
    *error = "The data couldn't be read because \"" + std::string(key) + "\" is not a string.";
    return std::nullopt;
  }
  return value->get<std::string>();
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
  if (text.empty() || !is_alpha(text.front())) return std::nullopt;
  // Read as unsigned, bytes from 0x80 up pass; as negative chars they would fall under the 0x20
  // test and be refused.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return std::nullopt;
    }
  }
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  if (!std::all_of(scheme.begin(), scheme.end(),
                   [](char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; })) {
    return std::nullopt;
  }
  UrlParts parts{std::string(scheme), std::nullopt};
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) == std::string_view::npos
                                                     ? std::string_view::npos
                                                     : rest.find_first_of("/?#", 2) - 2);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host = authority;
    if (!host.empty() && host.front() == '[') {
      size_t close = host.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      // An IPv6 literal keeps its brackets and is cut before the port search, since its own colons
      // would look like one: "[::1]:8443" gives "[::1]".
      host = host.substr(0, close + 1);
    } else if (size_t port = host.find(':'); port != std::string_view::npos) {
      std::string_view digits = host.substr(port + 1);
      if (!std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
      host = host.substr(0, port);
    }
    if (!host.empty()) parts.host = std::string(host);
  }
  return parts;
}

bool is_lowercase_sha256(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); });
}

RuntimeResult<QuillmoretReleaseFeed> QuillmoretReleaseFeed::decode(std::string_view bytes,
                                                                  std::string_view release_host) {
  using Result = RuntimeResult<QuillmoretReleaseFeed>;
  std::string error;
  // Captures `error` by reference, so it reports whatever text was stored last before the call.
  auto failed = [&]() { return Result(RuntimeFailure(TextFailure{error})); };
  auto invalid = [] { return Result(RuntimeFailure(QuillmoretRuntimeError::invalidManifest())); };
  auto document = parse_json_strict(bytes, &error);
  if (!document) return failed();
  if (!document->is_object()) {
    error = "The data couldn't be read because it isn't in the correct format.";
    return failed();
  }
  QuillmoretReleaseFeed feed;
  auto version = string_member(*document, "version", &error);
  if (!version) return failed();
  auto channel = string_member(*document, "channel", &error);
  if (!channel) return failed();
  auto commit = string_member(*document, "commit", &error);
  if (!commit) return failed();
  const Json* artifacts = json_member(*document, "artifacts");
  if (!artifacts || !artifacts->is_object()) {
    error = artifacts ? "The data couldn't be read because \"artifacts\" is not an object."
                      : "The data couldn't be read because the key \"artifacts\" is missing.";
    return failed();
  }
  // Entries for other targets must have the right shape too: one malformed entry fails the whole
  // feed, although their hosts and digests are not compared with anything.
  for (const auto& [triple, value] : artifacts->items()) {
    if (!value.is_object()) {
      error = "The data couldn't be read because the artifact for \"" + triple + "\" is not an object.";
      return failed();
    }
    auto url = string_member(value, "url", &error);
    if (!url) return failed();
    if (!parse_url(*url)) {
      error = "The data couldn't be read because the artifact for \"" + triple + "\" has an invalid URL.";
      return failed();
    }
    auto sha = string_member(value, "sha256", &error);
    if (!sha) return failed();
    feed.artifacts[triple] = Artifact{*url, *sha};
  }
  feed.version = *version;
  feed.channel = *channel;
  feed.commit = *commit;
  if (feed.version.empty() || feed.commit.empty()) return invalid();
  auto current = feed.artifact();
  if (!current) return Result(RuntimeFailure(QuillmoretRuntimeError::unsupportedArchitecture(kTargetTriple)));
  // The downloader compares digests as strings against lower-case hexadecimal, so an upper-case
  // one could never match.
  if (!is_lowercase_sha256(current->sha256)) return invalid();
  auto url = parse_url(current->url);
  if (!url || url->scheme != "https") return invalid();
  // An exact, case-sensitive comparison; parse_url has already dropped any port from the host.
  if (!url->host || *url->host != release_host) return invalid();
  return Result(std::move(feed));
}

std::optional<QuillmoretReleaseFeed::Artifact> QuillmoretReleaseFeed::artifact() const {
  auto it = artifacts.find(kTargetTriple);
  if (it == artifacts.end()) return std::nullopt;
  return it->second;
}

}  // namespace qm::runtime_launcher
