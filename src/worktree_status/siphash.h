// SipHash-1-3 with both keys zero: the fingerprint of status documents and
// of the parts of the metadata that decide re-measurement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::worktree_status {

uint64_t siphash13(std::string_view bytes);

// Feeds typed fields one after another without ambiguity between them
// (every text is length-prefixed, absent values are tagged).
class FieldHasher {
 public:
  void text(std::string_view value);
  void optional_text(const std::optional<std::string>& value);
  void flag(bool value);
  uint64_t finish() const { return siphash13(buffer_); }

 private:
  std::string buffer_;
};

}  // namespace qm::worktree_status
