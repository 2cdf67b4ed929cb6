// The one client of the cloud API: each call is one run of `curl`,
// configured through its standard input so that the workspace's runtime
// credential never appears on a command line. Calls block until curl ends
// (at most 20 s of transfer); no lock may be held across one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cloud_bridge/registry.h"

namespace qm::cloud_bridge {

inline constexpr size_t kCloudApiOutputLimit = 2 * 1024 * 1024;

// An https origin (http only for 127.0.0.1, localhost and [::1]) with a
// host, no path beyond "/", no query and no fragment.
TextError validate_cloud_api_origin(std::string_view origin);

// A runtime credential: 32 to 128 ASCII letters, digits, "_" or "-".
bool is_valid_runtime_token(std::string_view token);

// `value` as a JSON string, the quoting curl's configuration reads.
TextResult<std::string> quote_curl_config_value(std::string_view value);

// The request URL: the origin without trailing "/", then
// /v1/cloud-bridge/runtime/<workspace id, canonical>/<segment>.
TextResult<std::string> cloud_api_url(const Config& relay, std::string_view workspace_id, std::string_view segment);

// curl's fixed command line (the configuration comes on its stdin).
std::vector<std::string> cloud_api_curl_arguments();
// The configuration text for one request; "GET" sends no body.
TextResult<std::string> cloud_api_curl_config(const std::string& url, std::string_view method,
                                              std::string_view token, const Json& body);

// One request: `method` "GET" or "POST" to `segment` of the workspace's
// runtime API. Gives the answer's JSON or the error text; a refused
// credential (HTTP 401, 403, 404) gives the text beginning
// "cloud_access_revoked:".
TextResult<Json> call_cloud_api(const Config& relay, std::string_view workspace_id, std::string_view method,
                                std::string_view segment, const Json& body);

}  // namespace qm::cloud_bridge
