// Which releases of the agent runtime may be installed: the release origin
// (a setting of the daemon) and the checks of an install request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::agent_install {

struct AgentInstallRequest {
  std::string version;
  std::string url;
  std::string sha256;
};

// "https://" + host[:port] + "/": archives are accepted only below it.
struct ReleaseOrigin {
  std::string origin;  // the whole text
  std::string host;    // what lies between "https://" and the final "/"
};

// nullopt unless `text` is exactly "https://", a host name (or IPv4
// address) with an optional port of 1 to 65535, and "/".
std::optional<ReleaseOrigin> parse_release_origin(std::string_view text);
// The daemon's QUILLMORET_RELEASE_ORIGIN, when set and valid.
std::optional<ReleaseOrigin> configured_release_origin();
inline constexpr const char* kNoReleaseHostMessage = "No Quillmoret release host is configured";

// nullopt, or the message of the first broken rule (version, url, sha256).
std::optional<std::string> validate_release_request(const AgentInstallRequest& request, const ReleaseOrigin& origin);

}  // namespace qm::agent_install
