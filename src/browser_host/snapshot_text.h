// The host's side of a page snapshot that needs no page: reading what the
// snapshot script returned, and numbering its elements with references of
// the page ("@e" and a number) in place of the script's ordinals.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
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

// The page's part of a snapshot's answer.
struct SnapshotPageFacts {
  std::string browser_id;
  uint64_t generation = 0;
};

// The answer as a value: `rest` (what number_snapshot_entries left of the
// script's object) with "tree" the numbered tree, "refs" the references
// (reference -> description) and the page's "browser_id" and "generation".
Json snapshot_answer_value(Json rest, NumberedSnapshot numbered, const SnapshotPageFacts& page);

// The indexes of `numbered.refs` in the ascending order of their references
// (the order of a JSON object's members: "@e10" before "@e9").
std::vector<size_t> refs_in_key_order(const NumberedSnapshot& numbered);

// The same answer as JSON text, byte for byte what dump_json writes of
// snapshot_answer_value, written straight from its parts: the long tree is
// escaped once and no value of the answer is built. `key_order` is
// refs_in_key_order(numbered).
std::string snapshot_answer_text(const Json& rest, const NumberedSnapshot& numbered, std::span<const size_t> key_order,
                                 const SnapshotPageFacts& page);

// The snapshot script's object read straight from the DevTools reply of its
// Runtime.evaluate, for the common case: a string value holding exactly
// {"title", "url", "tree", "entries"} as the script writes them, entries
// numbered 1, 2, ... in order, every escape in the script's text one that
// dump_json writes the same way. Its texts stay escaped, ready to be copied
// into an answer. nullopt for anything else (an exception, another value, an
// unexpected shape or escape), which the caller reads the ordinary way.
struct SnapshotReply {
  struct Span {
    size_t at = 0;
    size_t size = 0;
  };
  struct Entry {
    Span role, name, selector;
  };
  // The script's JSON text (the reply's escapes undone); the spans are the
  // insides of its strings, still escaped. A large one is in a kept frame
  // buffer, for the caller to give back (recycle_frame_buffer).
  std::string text;
  Span title, url, tree;
  std::vector<Entry> entries;

  std::string_view view(Span span) const { return std::string_view(text).substr(span.at, span.size); }
};
std::optional<SnapshotReply> read_snapshot_reply(std::string_view message);

// What snapshot_answer_text writes for the same snapshot read the ordinary
// way and numbered, byte for byte: the entries get "@e<next_ref_number>" on,
// and the tree shows them. The references and their descriptions go to
// `numbered.refs` in entry order (its tree stays empty), and `key_order` is
// refs_in_key_order of them.
std::string snapshot_reply_answer_text(const SnapshotReply& reply, uint64_t& next_ref_number,
                                       const SnapshotPageFacts& page, NumberedSnapshot& numbered,
                                       std::vector<size_t>& key_order);

}  // namespace qm::browser
