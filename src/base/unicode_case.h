// Unicode lower-casing without language or context rules: each code point's
// full lower-case mapping (simple mappings, replaced by the unconditional
// special ones, so "İ" becomes "i̇").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm {

// The lower case of a UTF-8 text; bytes that are not valid UTF-8 are kept.
std::string unicode_to_lower(std::string_view text);

// Appends one code point (at most U+10FFFF) as UTF-8.
void append_utf8(std::string& out, uint32_t code);
// Appends the lower case of one code point as UTF-8.
void append_lower_code_point(std::string& out, uint32_t code);

}  // namespace qm
