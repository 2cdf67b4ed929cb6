/*
 * Rewrites UUIDs into one spelling and compares ids through it; ids that are not UUIDs match only
 * when their texts are equal.
 */
#include "cloud_bridge/shared/ids.h"

#include "base/encoding.h"

namespace qm::cloud_bridge {

std::optional<std::string> canonical_uuid_text(std::string_view text) {
  if (!is_valid_uuid(text)) return std::nullopt;
  // The prefix must go first, as its letter d would pass for a hex digit.
  if (text.size() == 45) text.remove_prefix(9);  // "urn:uuid:"
  std::string out;
  out.reserve(36);
  for (char c : text) {
    const bool digit = c >= '0' && c <= '9';
    const bool lower = c >= 'a' && c <= 'f';
    const bool upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !upper) continue;  // hyphens and braces
    // Hyphens are placed by output length, so 32 bare digits also become 36 characters.
    if (out.size() == 8 || out.size() == 13 || out.size() == 18 || out.size() == 23) out += '-';
    out += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

bool cloud_ids_equal(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ca = canonical_uuid_text(a);
  if (!ca) return false;
  auto cb = canonical_uuid_text(b);
  return cb && *ca == *cb;
}

}  // namespace qm::cloud_bridge
