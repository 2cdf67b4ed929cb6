// How the cloud bridge compares and spells the ids it is given: workspaces,
// sessions and job routes arrive in any UUID spelling.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::cloud_bridge {

// The lower-case hyphenated form of a UUID written hyphenated, simple (32
// hex digits), braced or as a URN, in either letter case; else nullopt.
std::optional<std::string> canonical_uuid_text(std::string_view text);

// True when both texts parse as UUIDs naming the same 16 bytes, or when they
// are equal byte for byte.
bool cloud_ids_equal(std::string_view a, std::string_view b);

}  // namespace qm::cloud_bridge
