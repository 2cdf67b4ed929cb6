/*
 * Lower-cases UTF-8 text one code point at a time. unicode_to_lower decodes a sequence,
 * append_lower_code_point maps it through ASCII rules or the sorted table, and append_utf8 encodes
 * the outcome, which may be longer than the input.
 */
#include "base/unicode_case.h"

#include <algorithm>

#include "base/unicode_case_table.h"

namespace qm {

void append_utf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // U+0130 gives 0xC0 | 4 and 0x80 | 0x30, the bytes C4 B0.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

namespace {

// Decodes one well-formed UTF-8 sequence at `i`; 0 when there is none.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t len;
  // `min` is the smallest value that needs this length; it refuses overlong forms such as C0 80,
  // which would decode to 0.
  uint32_t code, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, code = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, code = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, code = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b(i + k) & 0x3F);
  }
  // Surrogates and values above U+10FFFF have no valid UTF-8 form either.
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  out = code;
  return len;
}

}  // namespace

void append_lower_code_point(std::string& out, uint32_t code) {
  using unicode_case_table::kLowerMappingCount;
  using unicode_case_table::kLowerMappings;
  using unicode_case_table::LowerMapping;
  if (code >= 'A' && code <= 'Z') {
    out += static_cast<char>(code + ('a' - 'A'));
    return;
  }
  if (code < 0x80) {
    out += static_cast<char>(code);
    return;
  }
  const LowerMapping* end = kLowerMappings + kLowerMappingCount;
  // The binary search relies on the table's ascending order; a code point without an entry is its
  // own lower case.
  const LowerMapping* it =
      std::lower_bound(kLowerMappings, end, code, [](const LowerMapping& m, uint32_t c) { return m.code < c; });
  if (it == end || it->code != code) {
    append_utf8(out, code);
    return;
  }
  for (uint32_t lower : it->lower) {
    // A zero marks the end of a mapping shorter than three code points.
    if (lower == 0) break;
    append_utf8(out, lower);
  }
}

std::string unicode_to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t code = 0;
    const size_t len = decode_utf8(text, i, code);
    if (len == 0) {
      // Moves on by only one byte, so that a valid sequence right after a broken one is still
      // found.
      out += text[i++];
      continue;
    }
    append_lower_code_point(out, code);
    i += len;
  }
  return out;
}

}  // namespace qm
