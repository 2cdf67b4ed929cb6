/*
 * Trims, splits and checks text without copying it. The trimmed and split results are views into
 * the caller's text, which has to outlive them. The ASCII helpers compare single bytes, while the
 * Unicode trim decodes whole code points from both ends.
 */
#include "base/text.h"

#include <cstdint>

namespace qm {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// The code point that starts at `i` and its length in bytes.
uint32_t decode_at(std::string_view s, size_t i, size_t* length) {
  const unsigned char lead = static_cast<unsigned char>(s[i]);
  size_t n = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for 2, 3 or 4 bytes. E3 80 80
  // starts as 3 and grows by six bits a step to 0x3000.
  uint32_t cp = n == 1 ? lead : lead & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  *length = n;
  return cp;
}

}  // namespace

std::string_view trim_unicode_white_space(std::string_view s) {
  size_t length = 0;
  while (!s.empty() && is_white_space(decode_at(s, 0, &length))) s.remove_prefix(length);
  while (!s.empty()) {
    // Steps back over continuation bytes to the lead byte, so that the last code point is decoded
    // whole.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    if (!is_white_space(decode_at(s, start, &length)) || start + length != s.size()) break;
    s.remove_suffix(length);
  }
  return s;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split_on(std::string_view s, char separator) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t end = s.find(separator, start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    // After a separator at the very end, `start` equals the size, and substr there still gives the
    // last, empty piece.
    start = end + 1;
  }
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    // Trailing white space leaves i and j both at the end, which must not add an empty word.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool contains_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < s.size()) {
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace qm
