#include "base/json_compact_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json.h"
#include "base/json_dumped_text.h"
#include "base/json_keyed.h"
#include "base/json_scan.h"
#include "base/unicode_case.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qm {
namespace {

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex4(const unsigned char* p, uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hex_digit(p[i]);
    if (d < 0) return false;
    value = value * 16 + static_cast<uint32_t>(d);
  }
  return true;
}

// A code point as the writer puts it in a string.
void append_written_code_point(uint32_t c, std::string& out) {
  std::string bytes;
  append_utf8(bytes, c);
  append_json_string_content(out, bytes);
}

}  // namespace

void CompactJsonRewriter::skip_space() {
  if (p_ < end_ && *p_ > ' ') return;  // a compact text has none
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
}

bool CompactJsonRewriter::append(std::string_view text, std::string& out) {
  p_ = reinterpret_cast<const unsigned char*>(text.data());
  end_ = p_ + text.size();
  out_ = &out;
  members_.clear();
  const size_t before = out.size();
  out.reserve(before + text.size());
  skip_space();
  bool ok = p_ < end_ && *p_ == '{' && object(0);
  if (ok) {
    skip_space();
    ok = p_ == end_;
  }
  if (!ok) out.resize(before);
  if (scratch_.capacity() > (1u << 20)) scratch_ = std::string();
  return ok;
}

bool CompactJsonRewriter::value(int depth) {
  if (depth > kMaxRewriteDepth || p_ == end_) return false;
  switch (*p_) {
    case '{': return object(depth);
    case '[': return array(depth);
    case '"': return string(nullptr);
    case 't': return literal("true");
    case 'f': return literal("false");
    case 'n': return literal("null");
    default: return number();
  }
}

bool CompactJsonRewriter::object(int depth) {
  std::string& out = *out_;
  ++p_;
  out += '{';
  skip_space();
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    out += '}';
    return true;
  }
  const size_t base = members_.size();
  for (;;) {
    if (p_ == end_ || *p_ != '"') return false;
    Member member;
    member.begin = out.size();
    if (!string(&member.key)) return false;
    skip_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    out += ':';
    skip_space();
    if (!value(depth + 1)) return false;
    member.end = out.size();
    members_.push_back(member);
    bool more = false;
    if (!next_item('}', &more)) return false;
    if (!more) break;
  }
  const size_t count = members_.size() - base;
  bool sorted = true;
  for (size_t i = base + 1; i < members_.size(); ++i) {
    const int order = members_[i - 1].key.compare(members_[i].key);
    if (order == 0) return false;  // the parser refuses a repeated key
    if (order > 0) sorted = false;
  }
  if (!sorted) {
    order_.resize(count);
    for (size_t i = 0; i < count; ++i) order_[i] = base + i;
    std::sort(order_.begin(), order_.end(),
              [&](size_t a, size_t b) { return members_[a].key < members_[b].key; });
    for (size_t i = 1; i < count; ++i) {
      if (members_[order_[i - 1]].key == members_[order_[i]].key) return false;
    }
    // The members' texts in key order over the same bytes: the commas stay
    // where they were, so the length does not change.
    const size_t start = members_[base].begin;
    scratch_.clear();
    for (size_t i = 0; i < count; ++i) {
      if (i > 0) scratch_ += ',';
      const Member& m = members_[order_[i]];
      scratch_.append(out, m.begin, m.end - m.begin);
    }
    std::memcpy(out.data() + start, scratch_.data(), scratch_.size());
  }
  members_.resize(base);
  out += '}';
  return true;
}

bool CompactJsonRewriter::array(int depth) {
  std::string& out = *out_;
  ++p_;
  out += '[';
  skip_space();
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    out += ']';
    return true;
  }
  for (bool more = true; more;) {
    if (!value(depth + 1) || !next_item(']', &more)) return false;
  }
  out += ']';
  return true;
}

// Past the comma before the next item (`more`, the comma written) or past
// the container's `close`; false on anything else.
bool CompactJsonRewriter::next_item(char close, bool* more) {
  skip_space();
  if (p_ == end_) return false;
  if (*p_ == ',') {
    ++p_;
    *out_ += ',';
    skip_space();
    *more = true;
    return true;
  }
  if (*p_ != static_cast<unsigned char>(close)) return false;
  ++p_;
  *more = false;
  return true;
}

// From the opening quote past the closing one, written as the writer
// writes the string. For a key, `plain_key` gets its bytes; a key with an
// escape is declined (its order would be that of the decoded bytes).
bool CompactJsonRewriter::string(std::string_view* plain_key) {
  std::string& out = *out_;
  ++p_;
  out += '"';
  const unsigned char* start = p_;
  for (;;) {
    const size_t run = plain_json_run(p_, static_cast<size_t>(end_ - p_), false);
    out.append(reinterpret_cast<const char*>(p_), run);
    p_ += run;
    if (p_ == end_) return false;
    const unsigned char c = *p_;
    if (c == '"') {
      if (plain_key) *plain_key = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
      ++p_;
      out += '"';
      return true;
    }
    if (c == '\\') {
      if (plain_key || !escape()) return false;
    } else if (c >= 0x80) {
      const size_t n = utf8_sequence_length(p_, end_);
      if (n == 0) return false;
      out.append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
    } else {
      return false;  // a control character
    }
  }
}

// One escape, decoded and written again in the writer's form.
bool CompactJsonRewriter::escape() {
  if (end_ - p_ < 2) return false;
  uint32_t c = 0;
  switch (p_[1]) {
    case '"': c = '"'; break;
    case '\\': c = '\\'; break;
    case '/': c = '/'; break;
    case 'b': c = '\b'; break;
    case 'f': c = '\f'; break;
    case 'n': c = '\n'; break;
    case 'r': c = '\r'; break;
    case 't': c = '\t'; break;
    case 'u': {
      if (end_ - p_ < 6 || !read_hex4(p_ + 2, c)) return false;
      if (c >= 0xDC00 && c <= 0xDFFF) return false;  // a low surrogate first
      if (c >= 0xD800 && c <= 0xDBFF) {
        uint32_t low = 0;
        if (end_ - p_ < 12 || p_[6] != '\\' || p_[7] != 'u' || !read_hex4(p_ + 8, low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return false;
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      }
      p_ += 6;
      append_written_code_point(c, *out_);
      return true;
    }
    default:
      return false;
  }
  p_ += 2;
  append_written_code_point(c, *out_);
  return true;
}

bool CompactJsonRewriter::literal(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size()) return false;
  if (std::memcmp(p_, word.data(), word.size()) != 0) return false;
  out_->append(word);
  p_ += word.size();
  return true;
}

// A number, copied only when its text is what the writer gives back for
// the value the parser reads from it.
bool CompactJsonRewriter::number() {
  bool floating = false;
  const size_t n = json_number_length(p_, end_, &floating);
  if (n == 0) return false;
  const std::string_view text(reinterpret_cast<const char*>(p_), n);
  p_ += n;
  if (!json_number_in_written_form(text, floating)) return false;
  out_->append(text);
  return true;
}

namespace {

// The first quote in `p[0..n)`, else null. Keys and most values are short:
// their quote is in the first block, found without a call.
const char* find_quote(const char* p, size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8('"'))));
    if (mask) return p + __builtin_ctz(mask);
    return static_cast<const char*>(std::memchr(p + 16, '"', n - 16));
  }
#endif
  return static_cast<const char*>(std::memchr(p, '"', n));
}

// Past the closing quote of the string whose opening quote is at `p`: the
// first quote not escaped, that is after an even run of backslashes.
const char* skip_compact_string(const char* p, const char* end) {
  ++p;
  while (p < end) {
    const char* q = find_quote(p, static_cast<size_t>(end - p));
    if (!q) return end;
    size_t backslashes = 0;
    while (q - backslashes > p && q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return q + 1;
    p = q + 1;
  }
  return end;
}

// Keys are short: compared here rather than by a call.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Past the value at `p`.
const char* skip_compact_value(const char* p, const char* end) {
  if (p >= end) return end;
  if (*p == '"') return skip_compact_string(p, end);
  if (*p != '{' && *p != '[') {
    while (p < end && *p != ',' && *p != '}' && *p != ']') ++p;
    return p;
  }
  int depth = 0;
  while (p < end) {
    const char c = *p;
    if (c == '"') {
      p = skip_compact_string(p, end);
      continue;
    }
    ++p;
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return p;
    }
  }
  return end;
}

}  // namespace

void compact_json_members(std::string_view object, std::span<const std::string_view> names,
                          std::optional<std::string_view>* found) {
  for (size_t i = 0; i < names.size(); ++i) found[i].reset();
  const char* p = object.data();
  const char* end = p + object.size();
  if (p >= end || *p != '{') return;
  ++p;
  while (p < end && *p == '"') {
    const char* key_end = skip_compact_string(p, end);
    if (key_end >= end) return;
    const std::string_view key(p + 1, static_cast<size_t>(key_end - p - 2));
    p = key_end + 1;  // past the colon
    const char* value_end = skip_compact_value(p, end);
    size_t i = 0;
    for (const std::string_view name : names) {
      if (same_key(key, name)) found[i] = std::string_view(p, static_cast<size_t>(value_end - p));
      ++i;
    }
    p = value_end;
    if (p >= end || *p != ',') return;
    ++p;
  }
}

std::optional<std::string_view> compact_json_member(std::string_view compact,
                                                    std::initializer_list<std::string_view> path) {
  std::optional<std::string_view> value = compact;
  for (const std::string_view name : path) {
    std::optional<std::string_view> member;
    compact_json_members(*value, {name}, &member);
    if (!member) return std::nullopt;
    value = member;
  }
  return value;
}

std::optional<std::string> compact_json_string_value(std::string_view value_text) {
  if (value_text.size() < 2 || value_text.front() != '"') return std::nullopt;
  const std::string_view inner = value_text.substr(1, value_text.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return std::string(inner);
  std::optional<Json> parsed = parse_json_strict(value_text);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  return parsed->get<std::string>();
}

std::optional<std::string> compact_json_string(std::string_view compact,
                                               std::initializer_list<std::string_view> path) {
  const std::optional<std::string_view> value = compact_json_member(compact, path);
  if (!value) return std::nullopt;
  return compact_json_string_value(*value);
}

}  // namespace qm
