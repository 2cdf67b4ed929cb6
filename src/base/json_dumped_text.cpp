#include "base/json_dumped_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "base/json.h"
#include "base/json_scan.h"

namespace qm {
namespace {

bool is_space(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

int lower_hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Walks a JSON text. In the compact mode a value is taken only in the form
// dump_json writes; otherwise any well-formed value is stepped over.
class DumpedTextScanner {
 public:
  explicit DumpedTextScanner(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  const char* position() const { return reinterpret_cast<const char*>(p_); }
  bool at(char c) const { return p_ < end_ && *p_ == static_cast<unsigned char>(c); }
  void step() { ++p_; }
  void skip_space() {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  bool value(int depth, bool compact) {
    if (depth >= kMaxJsonDepth || p_ == end_) return false;
    switch (*p_) {
      case '{': return object(depth, compact);
      case '[': return array(depth, compact);
      case '"': return string(compact, nullptr);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number(compact);
    }
  }

  // From the opening quote to past the closing one. `plain` gets the bytes
  // between the quotes when there is no escape among them (they are then
  // the string's value), else nullopt.
  bool string(bool compact, std::optional<std::string_view>* plain) {
    ++p_;
    const unsigned char* start = p_;
    bool escaped = false;
    for (;;) {
      p_ += plain_json_run(p_, static_cast<size_t>(end_ - p_), false);
      if (p_ == end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        if (plain) {
          *plain = escaped ? std::nullopt
                           : std::optional<std::string_view>(std::string_view(
                                 reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start)));
        }
        ++p_;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        if (!escape(compact)) return false;
      } else if (c >= 0x80) {
        if (!utf8_sequence()) return false;
      } else {
        return false;  // a control character
      }
    }
  }

 private:
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size()) return false;
    if (std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  void space(bool compact) {
    if (!compact) skip_space();
  }

  bool object(int depth, bool compact) {
    ++p_;
    space(compact);
    if (at('}')) {
      ++p_;
      return true;
    }
    std::optional<std::string_view> previous;
    for (bool more = true; more;) {
      std::optional<std::string_view> key;
      if (!at('"') || !string(compact, &key)) return false;
      if (compact) {
        // The writer goes through the members in the order of their keys'
        // bytes; a key with an escape is not compared here.
        if (!key || (previous && !(*previous < *key))) return false;
        previous = key;
      }
      space(compact);
      if (!at(':')) return false;
      ++p_;
      space(compact);
      if (!value(depth + 1, compact)) return false;
      if (!next_member(compact, '}', &more)) return false;
    }
    return true;
  }

  bool array(int depth, bool compact) {
    ++p_;
    space(compact);
    if (at(']')) {
      ++p_;
      return true;
    }
    for (bool more = true; more;) {
      if (!value(depth + 1, compact)) return false;
      if (!next_member(compact, ']', &more)) return false;
    }
    return true;
  }

  // Past the comma before the next member (`more`) or past the container's
  // `close`; false on anything else.
  bool next_member(bool compact, char close, bool* more) {
    space(compact);
    if (at(',')) {
      ++p_;
      space(compact);
      *more = true;
      return true;
    }
    if (!at(close)) return false;
    ++p_;
    *more = false;
    return true;
  }

  // The writer escapes the quote, the backslash and the control characters
  // only: the seven short forms, else \u00xx in lower-case hex.
  bool escape(bool compact) {
    if (end_ - p_ < 2) return false;
    switch (p_[1]) {
      case '"': case '\\': case 'b': case 'f': case 'n': case 'r': case 't':
        p_ += 2;
        return true;
      case '/':
        p_ += 2;
        return !compact;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 6) return false;
    if (!compact) {
      for (int i = 2; i < 6; ++i) {
        if (lower_hex_digit(p_[i]) < 0 && !(p_[i] >= 'A' && p_[i] <= 'F')) return false;
      }
      p_ += 6;
      return true;
    }
    const int high = lower_hex_digit(p_[4]);
    const int low = lower_hex_digit(p_[5]);
    if (p_[2] != '0' || p_[3] != '0' || high < 0 || high > 1 || low < 0) return false;
    const int c = high * 16 + low;
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;
    p_ += 6;
    return true;
  }

  // One well-formed UTF-8 sequence, which the writer copies as it is.
  bool utf8_sequence() {
    const size_t n = utf8_sequence_length(p_, end_);
    p_ += n;
    return n != 0;
  }

  bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }

  // A number; in the compact mode only the text the writer gives back for
  // the value the parser reads from it.
  bool number(bool compact) {
    bool floating = false;
    const size_t n = json_number_length(p_, end_, &floating);
    if (n == 0) return false;
    const auto* first = reinterpret_cast<const char*>(p_);
    p_ += n;
    return !compact || json_number_in_written_form(std::string_view(first, n), floating);
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

size_t json_number_length(const unsigned char* p, const unsigned char* end, bool* floating) {
  const unsigned char* start = p;
  auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
  auto at = [&](char c) { return p < end && *p == static_cast<unsigned char>(c); };
  *floating = false;
  if (at('-')) ++p;
  if (!digit()) return 0;
  if (*p == '0') {
    ++p;
  } else {
    while (digit()) ++p;
  }
  if (at('.')) {
    *floating = true;
    ++p;
    if (!digit()) return 0;
    while (digit()) ++p;
  }
  if (at('e') || at('E')) {
    *floating = true;
    ++p;
    if (at('+') || at('-')) ++p;
    if (!digit()) return 0;
    while (digit()) ++p;
  }
  return static_cast<size_t>(p - start);
}

bool json_number_in_written_form(std::string_view number, bool floating) {
  const char* first = number.data();
  const char* last = first + number.size();
  if (!floating) {
    // Out of range the parser reads a floating value; -0 is written 0.
    if (!number.empty() && number[0] == '-') {
      int64_t v = 0;
      auto [at, ec] = std::from_chars(first, last, v);
      return ec == std::errc() && at == last && v != 0;
    }
    uint64_t v = 0;
    auto [at, ec] = std::from_chars(first, last, v);
    return ec == std::errc() && at == last;
  }
  double v = 0;
  auto [at, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || at != last || !std::isfinite(v)) return false;
  char digits[64];
  const char* written_end = nlohmann::detail::to_chars(digits, digits + sizeof digits, v);
  return std::string_view(digits, static_cast<size_t>(written_end - digits)) == number;
}

std::optional<std::string_view> dumped_json_text_at(std::string_view text,
                                                    std::initializer_list<std::string_view> path) {
  DumpedTextScanner scanner(text);
  scanner.skip_space();
  for (const std::string_view name : path) {
    if (!scanner.at('{')) return std::nullopt;
    scanner.step();
    scanner.skip_space();
    for (;;) {
      std::optional<std::string_view> key;
      if (!scanner.at('"') || !scanner.string(false, &key)) return std::nullopt;
      scanner.skip_space();
      if (!scanner.at(':')) return std::nullopt;
      scanner.step();
      scanner.skip_space();
      if (key && *key == name) break;
      if (!scanner.value(0, false)) return std::nullopt;
      scanner.skip_space();
      if (!scanner.at(',')) return std::nullopt;  // the end of the object: no such member
      scanner.step();
      scanner.skip_space();
    }
  }
  const char* start = scanner.position();
  if (!scanner.value(0, true)) return std::nullopt;
  return std::string_view(start, static_cast<size_t>(scanner.position() - start));
}

}  // namespace qm
