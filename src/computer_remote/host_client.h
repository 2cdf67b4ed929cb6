// The daemon's side of the computer host: one-call client of the host
// protocol, and the router that starts or replaces the host before it
// forwards a computer.command.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::computer {

struct VersionTriplet {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const VersionTriplet&) const = default;
};

// Trimmed, split at ".", the first three pieces unsigned decimals.
std::optional<VersionTriplet> parse_version_triplet(std::string_view text);

// The next piece of a split text as a number.
struct NumberToken {
  enum class Kind { kNumber, kNotNumber, kNone };
  Kind kind = Kind::kNone;
  uint64_t value = 0;
};
NumberToken parse_next_number_token(std::vector<std::string_view>& pieces, size_t& next);

// One request frame and one reply frame on the host socket. `read_timeout`
// is 240 s, or 900 s for a computer.command whose verb is "install".
std::variant<Json, std::string> call_computer_host(const std::string& socket_path, const std::string& method,
                                                   const Json& params);

// Probes the host, replaces it when its version, program or protocol
// differs, starts one when none answers, and forwards the params.
std::variant<Json, std::string> route_computer_command(const Json& params);

}  // namespace qm::computer
