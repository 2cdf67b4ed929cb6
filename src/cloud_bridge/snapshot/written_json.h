// A reader of the compact JSON this store writes itself (manifests and the
// digest cache), straight into its records without building a JSON tree:
// with 100,000 files the tree costs far more than the file's bytes. It takes
// only the exact shape our writers produce, and declines (returns false)
// on anything else, for the caller to read the text with the general parser
// instead: so what it reads is always what that parser would have read.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/json_keyed.h"
#include "cloud_bridge/snapshot/manifest.h"

namespace qm::cloud_bridge {

class WrittenJsonCursor {
 public:
  explicit WrittenJsonCursor(std::string_view text) : text_(text) {}

  bool at_end() const { return at_ == text_.size(); }
  bool peek(char c) const { return at_ < text_.size() && text_[at_] == c; }

  bool literal(std::string_view expected) {
    if (text_.substr(at_, expected.size()) != expected) return false;
    at_ += expected.size();
    return true;
  }

  // A string without escapes or control characters, valid UTF-8.
  std::optional<std::string_view> plain_string() {
    if (!literal("\"")) return std::nullopt;
    const size_t start = at_;
    bool ascii = true;
    while (at_ < text_.size()) {
      const unsigned char c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        const std::string_view value = text_.substr(start, at_ - start);
        ++at_;
        if (!ascii && !is_valid_utf8(value)) return std::nullopt;
        return value;
      }
      if (c == '\\' || c < 0x20) return std::nullopt;
      if (c >= 0x80) ascii = false;
      ++at_;
    }
    return std::nullopt;
  }

  // A non-negative integer as JSON spells it (no leading zeros), within 64 bits.
  std::optional<uint64_t> unsigned_number() {
    const size_t start = at_;
    uint64_t value = 0;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      const uint64_t digit = static_cast<uint64_t>(text_[at_] - '0');
      if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::nullopt;
      value = value * 10 + digit;
      ++at_;
    }
    const size_t digits = at_ - start;
    if (digits == 0 || (digits > 1 && text_[start] == '0')) return std::nullopt;
    return value;
  }

  // An integer within the signed 64-bit range.
  std::optional<int64_t> signed_number() {
    const bool negative = literal("-");
    auto magnitude = unsigned_number();
    if (!magnitude) return std::nullopt;
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (!negative) {
      if (*magnitude > limit) return std::nullopt;
      return static_cast<int64_t>(*magnitude);
    }
    if (*magnitude > limit) return std::nullopt;  // the smallest value goes the slow way
    return -static_cast<int64_t>(*magnitude);
  }

  // One entry as write_snapshot_entry writes it.
  bool entry(Entry& out) {
    if (!literal("{\"path\":")) return false;
    auto path = plain_string();
    if (!path || !literal(",\"digest\":")) return false;
    auto digest = plain_string();
    if (!digest || !literal(",\"size\":")) return false;
    auto size = unsigned_number();
    if (!size || !literal(",\"executable\":")) return false;
    if (literal("true}")) {
      out.executable = true;
    } else if (literal("false}")) {
      out.executable = false;
    } else {
      return false;
    }
    out.path.assign(*path);
    out.digest.assign(*digest);
    out.size = *size;
    return true;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace qm::cloud_bridge
