/*
 * Turns a JSON text into optional fields, and those fields into the WebSocket request to open.
 * decode checks types alone, so a decoded configuration may still be unusable; request then
 * applies the value rules of the chosen provider and builds the URL and the secret header. Both
 * answer nullopt without saying which rule failed. The character checks compare plain ASCII
 * ranges, so the locale has no say in them.
 */
#include "stream_bridges/tunnel_configuration.h"

#include <algorithm>

#include "base/json.h"

#ifndef QM_PAVIX58_SANDBOX_DOMAIN
#define QM_PAVIX58_SANDBOX_DOMAIN "pavix58.invalid"
#endif

namespace qm::stream_bridges {

namespace {

// True for an empty text, so callers that need content test for emptiness themselves. Bytes from
// 0x80 up reach `allowed` as 128 to 255: usable_secret lets them through, the lowercase checks
// refuse them.
bool all_bytes(std::string_view text, bool (*allowed)(unsigned char)) {
  return std::all_of(text.begin(), text.end(), [allowed](char c) { return allowed(static_cast<unsigned char>(c)); });
}
bool lower_or_digit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool lower_digit_or_hyphen(unsigned char c) { return lower_or_digit(c) || c == '-'; }

// A secret goes into a request header: a control byte in it could end the
// header line, so it is refused like any other broken rule.
bool usable_secret(const std::optional<std::string>& value) {
  return value && !value->empty() &&
         all_bytes(*value, [](unsigned char c) { return c >= 0x20 && c != 0x7F; });
}

// Reads `key` into `out`: absent or null leaves it empty; a value of another
// type fails the decode.
bool read_string(const Json& doc, const char* key, std::optional<std::string>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

const char* default_sandbox_domain() { return QM_PAVIX58_SANDBOX_DOMAIN; }

std::optional<TunnelConfiguration> TunnelConfiguration::decode(std::string_view text) {
  const auto doc = parse_json_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  TunnelConfiguration c;
  if (!read_string(*doc, "provider", c.provider) || !read_string(*doc, "instanceID", c.instanceID) ||
      !read_string(*doc, "apiKey", c.apiKey) || !read_string(*doc, "sandboxID", c.sandboxID) ||
      !read_string(*doc, "domain", c.domain) || !read_string(*doc, "trafficToken", c.trafficToken)) {
    return std::nullopt;
  }
  if (auto it = doc->find("port"); it != doc->end() && !it->is_null()) {
    // Tested before is_number_integer, which holds for unsigned values too. The range check keeps
    // 9223372036854775808 from wrapping to a negative port.
    if (it->is_number_unsigned()) {
      const uint64_t v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      c.port = static_cast<int64_t>(v);
    } else if (it->is_number_integer()) {
      c.port = it->get<int64_t>();
    } else {
      // A string such as "443" or a fraction such as 443.0 ends here. A port of 70000 decodes and
      // is refused later by request.
      return std::nullopt;
    }
  }
  return c;
}

bool TunnelConfiguration::isLowercaseAlphanumeric(std::string_view text) { return all_bytes(text, lower_or_digit); }
bool TunnelConfiguration::isSandboxID(std::string_view text) { return all_bytes(text, lower_digit_or_hyphen); }

// Takes at least two dot-separated labels of 1 to 63 bytes: "a.b" counts two pieces and passes,
// "localhost" counts one and fails. "a..b" and "a.b." fail on an empty label. Upper case is
// refused, not folded.
bool TunnelConfiguration::isHostname(std::string_view text) {
  if (text.size() > 253) return false;
  size_t pieces = 0;
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    const std::string_view label = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    ++pieces;
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-' ||
        !all_bytes(label, lower_digit_or_hyphen)) {
      return false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return pieces >= 2;
}

std::optional<platform::WebSocketRequest> TunnelConfiguration::request() const {
  platform::WebSocketRequest request;
  // The default stands in for an absent provider alone; an empty string matches neither branch and
  // is refused.
  const std::string chosen = provider.value_or("pavix58");
  if (chosen == "pavix58") {
    if (!instanceID || instanceID->empty() || instanceID->size() > 128 || !isLowercaseAlphanumeric(*instanceID)) {
      return std::nullopt;
    }
    if (!usable_secret(apiKey)) return std::nullopt;
    // The ID was limited to letters and digits above, so it cannot bring in a dot or slash that
    // would change the host.
    request.url = "wss://" + *instanceID + "-22022." + default_sandbox_domain();
    request.headers = {{"X-Pavix58-Key", *apiKey}};
  } else if (chosen == "e2b") {
    if (!sandboxID || sandboxID->empty() || sandboxID->front() == '-' || sandboxID->size() > 64 ||
        !isSandboxID(*sandboxID)) {
      return std::nullopt;
    }
    if (!domain || !isHostname(*domain)) return std::nullopt;
    if (!port || *port < 1 || *port > 65535) return std::nullopt;
    if (!usable_secret(trafficToken)) return std::nullopt;
    request.url = "wss://" + std::to_string(*port) + "-" + *sandboxID + "." + *domain;
    request.headers = {{"e2b-traffic-access-token", *trafficToken}};
  } else {
    return std::nullopt;
  }
  request.timeout = std::chrono::seconds(120);
  return request;
}

}  // namespace qm::stream_bridges
