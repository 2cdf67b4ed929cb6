/*
 * Sends one authenticated request to the cloud API by running curl, and turns the outcome into
 * JSON or a short failure text. call_cloud_api checks the origin and token, builds the address and
 * a curl configuration, and passes that through standard input, which keeps the token out of the
 * process's argument list. The output is the response body, a newline and the HTTP status, split
 * apart afterwards. curl is started only once the inputs have passed their checks, and nothing is
 * remembered between calls.
 */
#include "cloud_bridge/cloud_api.h"

#include <sys/wait.h>

#include <cstdlib>

#include "base/encoding.h"
#include "base/json_keyed.h"
#include "base/log.h"
#include "base/process.h"
#include "base/text.h"
#include "cloud_bridge/shared/ids.h"

namespace qm::cloud_bridge {
namespace {

constexpr const char kInvalidAddress[] = "Invalid cloud API address";
constexpr const char kNeedsHttps[] = "Cloud sharing requires HTTPS";
constexpr const char kNotAnOrigin[] = "Expected a cloud API origin";

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters a URI may hold outside escapes, and "%" for the escapes.
bool is_uri_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// The path is a view into the parsed text, so that text must outlive these parts. Scheme and host
// are lowered copies, which lets callers compare them directly.
struct OriginParts {
  std::string scheme;
  std::string host;
  std::string_view path;
  bool has_authority = false;
  bool has_query = false;
  bool has_fragment = false;
};

// A generic URI reading, enough to tell an origin from anything else.
std::optional<OriginParts> parse_uri(std::string_view text) {
  OriginParts parts;
  // Whatever stands before the first colon is read as the scheme, so "example.com:443" has the
  // scheme "example.com" and is later refused for not being HTTPS.
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (char c : text) {
    if (!is_uri_char(c)) return std::nullopt;
  }
  parts.scheme = lowered(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut off before the query is sought, because a "?" after "#" belongs to the
  // fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 2) == "//") {
    parts.has_authority = true;
    rest = rest.substr(2);
    size_t end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    parts.path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons itself, so the port is sought only after the bracket:
    // "[::1]:8080" gives the host "[::1]" and the port "8080".
    if (!authority.empty() && authority[0] == '[') {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return std::nullopt;
        port = after.substr(1);
      }
    } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      port = authority.substr(c + 1);
    }
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
    }
    // The length is tested first, so atoi sees at most 99999 and cannot overflow. An empty port,
    // as in "host:", is accepted.
    if (port.size() > 5 || (!port.empty() && std::atoi(std::string(port).c_str()) > 65535)) return std::nullopt;
    // Finding a bracket proves that the host is not empty, which front() needs.
    if (host.find_first_of("[]") != std::string_view::npos && host.front() != '[') return std::nullopt;
    parts.host = lowered(host);
  } else {
    parts.path = rest;
  }
  return parts;
}

std::string_view without_trailing_slashes(std::string_view origin) {
  while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  return origin;
}

}  // namespace

// Returns nullopt when the origin is acceptable, so a value means refusal. The scheme is judged
// before the shape, and "ftp:x" therefore gets the HTTPS message.
TextError validate_cloud_api_origin(std::string_view origin) {
  auto parts = parse_uri(origin);
  if (!parts) return std::string(kInvalidAddress);
  if (parts->scheme != "https") {
    const bool loopback = parts->host == "127.0.0.1" || parts->host == "localhost" || parts->host == "[::1]";
    if (parts->scheme != "http" || !loopback) return std::string(kNeedsHttps);
  }
  // Catches text such as "https:example.com", which parses but has no "//" and hence no host.
  if (!parts->has_authority || parts->host.empty()) return std::string(kNotAnOrigin);
  if (!parts->path.empty() && parts->path != "/") return std::string(kNotAnOrigin);
  if (parts->has_query || parts->has_fragment) return std::string(kNotAnOrigin);
  return std::nullopt;
}

// The permitted characters exclude spaces, quotes and line breaks, so a token cannot end the
// Authorization header or add another one. Both length limits are inclusive.
bool is_valid_runtime_token(std::string_view token) {
  if (token.size() < 32 || token.size() > 128) return false;
  for (char c : token) {
    if (!is_alpha(c) && !is_digit(c) && c != '_' && c != '-') return false;
  }
  return true;
}

// A JSON string doubles as a quoted value in curl's configuration syntax: quotes and backslashes
// are escaped and a line break becomes \n, so a value cannot begin a new option. Text that is not
// UTF-8 makes dump() throw, which becomes a failure here.
TextResult<std::string> quote_curl_config_value(std::string_view value) {
  try {
    return Json(std::string(value)).dump();
  } catch (const std::exception& e) {
    return TextResult<std::string>::failure(e.what());
  }
}

TextResult<std::string> cloud_api_url(const Config& relay, std::string_view workspace_id, std::string_view segment) {
  auto id = canonical_uuid_text(workspace_id);
  if (!id) return TextResult<std::string>::failure("Invalid shared workspace");
  std::string url(without_trailing_slashes(relay.api_origin));
  url += "/v1/cloud-bridge/runtime/";
  url += *id;
  url += '/';
  url += segment;
  return url;
}

// "--config -" makes curl read its options from standard input. "--fail" turns statuses from 400
// up into a non-zero exit, and "--write-out" puts the status on a line of its own after the body;
// call_cloud_api relies on both when it reads the result.
std::vector<std::string> cloud_api_curl_arguments() {
  return {"curl", "--config", "-", "--silent", "--fail", "--write-out", "\n%{http_code}",
          "--max-time", "20", "--connect-timeout", "10"};
}

TextResult<std::string> cloud_api_curl_config(const std::string& url, std::string_view method,
                                              std::string_view token, const Json& body) {
  std::string config;
  // Quotes before appending, so a refused value adds nothing to the configuration.
  auto line = [&](std::string_view name, std::string_view value) -> TextError {
    auto quoted = quote_curl_config_value(value);
    if (!quoted.ok()) return quoted.error();
    config += name;
    config += " = ";
    config += quoted.value();
    config += '\n';
    return std::nullopt;
  };
  TextError failed = line("url", url);
  // Each step runs only if the earlier ones succeeded, so the first failure is the one reported
  // and a partial configuration is not returned.
  if (!failed) failed = line("request", method);
  if (!failed) failed = line("header", "Authorization: Bearer " + std::string(token));
  if (!failed) failed = line("header", "Content-Type: application/json");
  // A GET carries no data, and its body argument is ignored.
  if (!failed && method != "GET") {
    std::string data;
    try {
      data = body.dump();
    } catch (const std::exception& e) {
      failed = std::string(e.what());
    }
    // curl takes data that begins with "@" as a file name, but serialized JSON cannot begin with
    // that character.
    if (!failed) failed = line("data", data);
  }
  if (failed) return TextResult<std::string>::failure(*failed);
  return config;
}

TextResult<Json> call_cloud_api(const Config& relay, std::string_view workspace_id, std::string_view method,
                                std::string_view segment, const Json& body) {
  using Answer = TextResult<Json>;
  // Checked before anything else, because the token is sent to this origin.
  if (auto bad = validate_cloud_api_origin(relay.api_origin)) return Answer::failure(*bad);
  if (!is_valid_runtime_token(relay.runtime_token)) return Answer::failure("Invalid scoped runtime credential");
  auto url = cloud_api_url(relay, workspace_id, segment);
  if (!url.ok()) return Answer::failure(url.error());
  auto config = cloud_api_curl_config(url.value(), method, relay.runtime_token, body);
  if (!config.ok()) return Answer::failure(config.error());

  CaptureSpec capture;
  capture.spawn.program = "curl";
  capture.spawn.argv = cloud_api_curl_arguments();
  capture.spawn.env = environment_with({});
  if (const char* path = std::getenv("PATH")) capture.spawn.search_path = path;
  capture.input = std::move(config.value());
  capture.out.keep = kCloudApiOutputLimit;
  // An oversized answer ends curl at once instead of being read to its end and discarded.
  capture.out.overflow = CaptureSpec::Overflow::kKill;
  // curl's own messages are not collected, so failures are told apart by the exit status and the
  // HTTP code alone.
  capture.err.capture = false;
  // curl's own --max-time ends a stalled call first; this only guards
  // against a curl that never reads its configuration or never exits.
  capture.timeout = std::chrono::seconds(30);
  CaptureResult run = run_captured(capture);
  using Failure = CaptureResult::Failure;
  switch (run.failure) {
    case Failure::kNone:
      break;
    case Failure::kPipe:
      // Stream 0 is standard input, which carries the configuration.
      return Answer::failure(run.failed_stream == 0 ? "Cloud access input unavailable"
                                                    : "Cloud access output unavailable");
    case Failure::kTimeout:
      return Answer::failure("Cloud workspace access is temporarily unavailable");
    case Failure::kStart:
    case Failure::kRead:
    case Failure::kWait:
      return Answer::failure(os_error_text(run.error));
  }
  // Must come before the split below, since the status is written last and would be absent from
  // output that was cut short.
  if (run.stdout_overflowed) return Answer::failure("Cloud access response exceeded its limit");
  const std::string& output = run.stdout_bytes;
  const int status = run.wait_status;

  // The last newline is the one from "--write-out", as the body may contain others: a body of "{}"
  // and a newline, then a newline and "200", still gives the code "200".
  const size_t last_newline = output.rfind('\n');
  if (last_newline == std::string::npos) return Answer::failure("Invalid cloud HTTP response");
  std::string_view code_bytes = std::string_view(output).substr(last_newline + 1);
  const std::string code = is_valid_utf8(code_bytes) ? std::string(trim_ascii(code_bytes)) : std::string();
  const bool clean_exit = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!clean_exit) {
    // These three are reported as revoked access, with a prefix that sets them apart from passing
    // trouble. Other codes, including the "000" curl writes when no response arrived, count as
    // temporary.
    if (code == "401" || code == "403" || code == "404") {
      return Answer::failure("cloud_access_revoked: cloud workspace access was revoked");
    }
    return Answer::failure("Cloud workspace access is temporarily unavailable");
  }
  // After a clean exit the code itself is not examined. A success without a body leaves empty
  // text, which is not JSON and so ends as an invalid response.
  auto parsed = parse_json_strict(std::string_view(output).substr(0, last_newline));
  if (!parsed) return Answer::failure("Invalid cloud access response");
  return std::move(*parsed);
}

}  // namespace qm::cloud_bridge
