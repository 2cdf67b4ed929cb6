// What a website's permission request shows: its origin and the names of
// what it asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::chromium_bridge {

// "scheme://host" or "scheme://host:port" of an http or https origin with
// nothing more (no user information, query, fragment or path beyond "/"),
// lower-cased; none for anything else.
std::optional<std::string> CanonicalWebOrigin(std::string_view text);
// The display names of the set bits in table order; none for no bits or a
// bit outside the table.
std::optional<std::vector<std::string>> DescribeMediaPermissions(uint32_t bits);
std::optional<std::vector<std::string>> DescribePromptPermissions(uint32_t bits);

}  // namespace qm::chromium_bridge
