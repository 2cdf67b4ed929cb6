// Beside the strict JSON layer (base/json.h): a parser variant for files
// that hold keyed collections, and the string writer of explicit writers.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace qm {

// One step from a document's root towards a value: an object member's key,
// or an array element's index.
struct JsonPathStep {
  std::string key;
  bool is_index = false;
  size_t index = 0;
};

// parse_json_strict for files that hold keyed collections: in the objects
// for which `keeps_last(path from the root)` holds, a repeated key keeps its
// last value; everywhere else a repeated key still fails the parse.
std::optional<Json> parse_json_strict_keyed(std::string_view text, bool (*keeps_last)(std::span<const JsonPathStep>),
                                            std::string* error = nullptr);

// Appends `text` as a JSON string: quoted, with only the escapes JSON
// requires (`"`, `\` and control characters; "/" stays as it is), UTF-8
// written as is and invalid UTF-8 replaced with U+FFFD: the bytes dump_json
// writes for a string.
void append_json_string(std::string& out, std::string_view text);
// The same without the quotes, for text already known to be valid UTF-8.
void append_json_string_content(std::string& out, std::string_view text);
bool is_valid_utf8(std::string_view bytes);

}  // namespace qm
