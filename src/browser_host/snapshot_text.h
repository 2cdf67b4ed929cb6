// The host's side of a page snapshot that needs no page: reading what the
// snapshot script returned, and numbering its elements with references of
// the page ("@e" and a number) in place of the script's ordinals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.h"

namespace qm::browser {

// The script's value as the snapshot object: a JSON text is parsed ("Invalid
// snapshot: <reason>"), any other value taken as it is; its "entries" must be
// an array ("Snapshot returned no elements").
std::variant<Json, std::string> read_snapshot_value(Json value);

struct NumberedSnapshot {
  // Reference -> {"name", "role", "selector"}, in entry order.
  std::vector<std::pair<std::string, Json>> refs;
  // The tree with each line's closing " @e<ordinal>" replaced by its reference.
  std::string tree;
};

// Gives every entry of `snapshot` (as read_snapshot_value returned it) the
// reference "@e<next_ref_number>", advancing the number once per entry, and
// rewrites the tree to show the references. The entries are moved out and
// their member removed.
NumberedSnapshot number_snapshot_entries(Json& snapshot, uint64_t& next_ref_number);

// Replaces the line-final token " @e<digits>" of every line whose number is a
// key of `refs_by_ordinal`; all other text, "@e" mentions inside names
// included, stays as written.
std::string rewrite_snapshot_tree(std::string_view tree, const std::unordered_map<uint64_t, std::string>& refs_by_ordinal);

}  // namespace qm::browser
