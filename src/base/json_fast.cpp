#include "base/json_fast.h"

#include "base/json_scan.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace qm {
namespace {

// Bytes a string can hold as they are: printable ASCII but the quote and the
// backslash. Everything else is an escape, a UTF-8 sequence or an error.
struct PlainBytes {
  bool table[256] = {};
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) table[c] = c != '"' && c != '\\';
  }
};
constexpr PlainBytes kPlain;

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The reader's text when all of it is there from the start.
struct WholeText {};

// A reader of `length` bytes at `data`, of which the first `held` are there
// and `Feed` (when not WholeText) gives the rest as they arrive: called with
// the count held, it answers the new count, or the same count when nothing
// more will come. Every look past what is held asks for more first, so the
// reader's answers are those it gives for the whole text.
template <typename J, typename Feed = WholeText>
class FastReader {
 public:
  FastReader(const char* data, size_t length, size_t held, int max_depth, Feed feed = {})
      : base_(reinterpret_cast<const unsigned char*>(data)),
        p_(base_),
        end_(base_ + held),
        last_(base_ + length),
        max_depth_(std::min(max_depth, kMaxJsonDepth)),
        feed_(std::move(feed)) {}

  bool read(J& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == last_;
  }

 private:
  using string_t = typename J::string_t;

  // Makes more of the text held; false when no more comes.
  bool more() {
    if constexpr (std::is_same_v<Feed, WholeText>) {
      return false;
    } else {
      if (end_ == last_) return false;
      const size_t held = feed_(static_cast<size_t>(end_ - base_));
      const unsigned char* now = base_ + std::min(held, static_cast<size_t>(last_ - base_));
      if (now <= end_) return false;
      end_ = now;
      return true;
    }
  }

  // At least `n` bytes held from the reader's place on.
  bool have(size_t n) {
    while (static_cast<size_t>(end_ - p_) < n) {
      if (!more()) return false;
    }
    return true;
  }

  void skip_space() {
    for (;;) {
      while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
      if (p_ < end_ || !more()) return;
    }
  }

  bool value(J& out, int depth) {
    if (!have(1)) return false;
    switch (*p_) {
      case '{':
        return object(out, depth);
      case '[':
        return array(out, depth);
      case '"': {
        string_t s;
        if (!string(s)) return false;
        out = J(std::move(s));
        return true;
      }
      case 't':
        return literal("true", J(true), out);
      case 'f':
        return literal("false", J(false), out);
      case 'n':
        return literal("null", J(nullptr), out);
      default:
        return number(out);
    }
  }

  bool literal(std::string_view word, J&& v, J& out) {
    if (!have(word.size()) || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    out = std::move(v);
    return true;
  }

  bool object(J& out, int depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    out = J(nlohmann::json::value_t::object);
    auto& members = *out.template get_ptr<typename J::object_t*>();
    skip_space();
    if (have(1) && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (!have(1) || *p_ != '"') return false;
      string_t key;
      if (!string(key)) return false;
      skip_space();
      if (!have(1) || *p_ != ':') return false;
      ++p_;
      skip_space();
      J member;
      if (!value(member, depth + 1)) return false;
      if (!add_member(members, std::move(key), std::move(member))) return false;  // a repeated key
      skip_space();
      if (!have(1)) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != '}') return false;
      ++p_;
      return true;
    }
  }

  bool array(J& out, int depth) {
    if (depth >= max_depth_) return false;
    ++p_;
    out = J(nlohmann::json::value_t::array);
    auto& items = *out.template get_ptr<typename J::array_t*>();
    skip_space();
    if (have(1) && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      items.emplace_back();
      if (!value(items.back(), depth + 1)) return false;
      skip_space();
      if (!have(1)) return false;
      if (*p_ == ',') {
        ++p_;
        skip_space();
        continue;
      }
      if (*p_ != ']') return false;
      ++p_;
      return true;
    }
  }

  // Members mostly come in ascending order (the order they are written in):
  // placed after the last one with one comparison. False for a repeated key.
  template <typename Members>
  static bool add_member(Members& members, string_t&& key, J&& member) {
    if constexpr (requires { members.emplace_hint(members.end(), std::move(key), std::move(member)); }) {
      const size_t before = members.size();
      members.emplace_hint(members.end(), std::move(key), std::move(member));
      return members.size() != before;
    } else {
      return members.emplace(std::move(key), std::move(member)).second;
    }
  }

  // From the opening quote to past the closing one.
  bool string(string_t& out) {
    ++p_;
    // A long text is given its room once instead of growing a doubling at a
    // time (a page's snapshot arrives as one text of hundreds of KiB): what
    // the input has left bounds it, when that is not much more.
    constexpr size_t kLongText = 16 * 1024;
    constexpr size_t kMostRoomAtOnce = 8 * 1024 * 1024;
    bool sized = false;
    for (;;) {
      const unsigned char* run = p_;
      p_ += plain_json_run(p_, static_cast<size_t>(end_ - p_), false);
      // Sized before the run is copied: growing after it would copy it again.
      if (!sized && out.size() + static_cast<size_t>(p_ - run) >= kLongText) {
        sized = true;
        const size_t left = static_cast<size_t>(last_ - run);
        if (left <= kMostRoomAtOnce) out.reserve(out.size() + left);
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_) {
        if (more()) continue;
        return false;
      }
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        if (!escape(out)) return false;
      } else if (c >= 0x80) {
        if (!utf8_sequence(out)) return false;
      } else {
        return false;  // a control character
      }
    }
  }

  bool escape(string_t& out) {
    if (!have(2)) return false;
    const unsigned char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    int unit = hex4();
    if (unit < 0) return false;
    uint32_t cp = static_cast<uint32_t>(unit);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate alone
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (!have(2) || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = hex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }

  int hex4() {
    if (!have(4)) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  // One well-formed UTF-8 sequence.
  bool utf8_sequence(string_t& out) {
    (void)have(4);  // a sequence is at most 4 bytes: fewer only at the end
    const size_t n = utf8_sequence_length(p_, end_);
    if (n == 0) return false;
    out.append(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return true;
  }

  bool digit() { return have(1) && *p_ >= '0' && *p_ <= '9'; }

  bool number(J& out) {
    const unsigned char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!have(1)) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (digit()) ++p_;
    } else {
      return false;
    }
    bool floating = false;
    if (have(1) && *p_ == '.') {
      floating = true;
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (have(1) && (*p_ == 'e' || *p_ == 'E')) {
      floating = true;
      ++p_;
      if (have(1) && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    const char* first = reinterpret_cast<const char*>(start);
    const char* last = reinterpret_cast<const char*>(p_);
    // Out of range, the library reads an integer as a floating value and a
    // floating value as infinity or zero: left to it.
    if (floating) {
      double v = 0;
      auto [at, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || at != last) return false;
      out = J(static_cast<typename J::number_float_t>(v));
    } else if (negative) {
      int64_t v = 0;
      auto [at, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || at != last) return false;
      out = J(static_cast<typename J::number_integer_t>(v));
    } else {
      uint64_t v = 0;
      auto [at, ec] = std::from_chars(first, last, v);
      if (ec != std::errc() || at != last) return false;
      out = J(static_cast<typename J::number_unsigned_t>(v));
    }
    return true;
  }

  const unsigned char* const base_;
  const unsigned char* p_;
  const unsigned char* end_;         // of what is held
  const unsigned char* const last_;  // of the whole text
  int max_depth_;
  Feed feed_;
};

template <typename J>
std::optional<J> read_fast(std::string_view text, int max_depth) {
  J root;
  FastReader<J> reader(text.data(), text.size(), text.size(), max_depth);
  if (!reader.read(root)) return std::nullopt;
  return root;
}

}  // namespace

std::optional<Json> read_json_fast(std::string_view text, int max_depth) { return read_fast<Json>(text, max_depth); }

std::optional<OrderedJson> read_ordered_json_fast(std::string_view text, int max_depth) {
  return read_fast<OrderedJson>(text, max_depth);
}

std::optional<Json> read_json_fast_arriving(const char* data, size_t length, size_t held,
                                            const std::function<size_t(size_t)>& more, int max_depth) {
  Json root;
  FastReader<Json, std::reference_wrapper<const std::function<size_t(size_t)>>> reader(data, length, held, max_depth,
                                                                                      std::cref(more));
  if (!reader.read(root)) return std::nullopt;
  return root;
}

}  // namespace qm
