// The strict JSON layer every module uses: one parser that refuses duplicate
// keys, trailing text and deep nesting, and one writer that never throws on
// invalid UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qm {

// Objects built member by member: keys ascending.
using Json = nlohmann::json;
// Records with a fixed field order (the RPC envelope, acks, ...).
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 512;

// Parses exactly one JSON text (white space around it allowed). On failure
// returns nullopt and, when `error` is given, a message naming the problem
// and its position but never quoting the input.
std::optional<Json> parse_json_strict(std::string_view text, std::string* error = nullptr,
                                      int max_depth = kMaxJsonDepth);
// The same for state files whose errors name the field at fault: a repeated
// key fails with "duplicate field `<key>`" (the key's name, never a value).
std::optional<Json> parse_json_strict_naming_keys(std::string_view text, std::string* error = nullptr);
std::optional<OrderedJson> parse_ordered_json_strict(std::string_view text,
                                                     std::string* error = nullptr,
                                                     int max_depth = kMaxJsonDepth);

// Compact serialisation; invalid UTF-8 in strings becomes U+FFFD.
std::string dump_json(const Json& value);
std::string dump_json(const OrderedJson& value);
// dump_json's text appended to `out`, with room made for it at once: a large
// message is written into its frame's buffer with no copy in between.
void append_json_to(const Json& value, std::string& out);
// The text Json::dump(2) writes (members ascending, two-space indent), and
// its exception for a string that is not UTF-8.
std::string pretty_json_text(const Json& value);
// About the length of dump_json's text (exact for strings written verbatim),
// for reserving a buffer it is to be written into.
size_t estimated_json_length(const Json& value);
// True when dump_json writes the string `text` as its bytes between two quotes:
// printable ASCII other than the quote and the backslash.
bool json_string_written_verbatim(std::string_view text);

// Decodes bytes as UTF-8, replacing every invalid sequence with U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Lenient readers for request parameters: a missing or mistyped value gives
// the fallback.
std::string json_string_or(const Json& object, std::string_view key, std::string fallback = {});
bool json_bool_or(const Json& object, std::string_view key, bool fallback = false);
std::optional<uint64_t> json_u64(const Json& object, std::string_view key);
std::optional<int64_t> json_i64(const Json& object, std::string_view key);
const Json* json_member(const Json& object, std::string_view key);
// The member at `key`; a null value when it is missing or `object` is not an
// object.
const Json& json_member_or_null(const Json& object, std::string_view key);

}  // namespace qm
