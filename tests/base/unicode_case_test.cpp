// Lower-casing by the generated Unicode table.
#include <gtest/gtest.h>

#include "base/unicode_case.h"

namespace qm {
namespace {

TEST(UnicodeToLower, MapsFullLowerCaseWithoutContextRules) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"ABC xyz 019", "abc xyz 019"},
      {"\xC3\x89MILE", "\xC3\xA9mile"},                      // É
      {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},                // İ: the unconditional special mapping
      {"\xCE\xA3\xCE\x9F\xCE\xA3", "\xCF\x83\xCE\xBF\xCF\x83"},  // ΣΟΣ: no final-sigma rule
      {"\xE1\xBA\x9E", "\xC3\x9F"},                           // ẞ becomes ß
      {"\xC3\x9F", "\xC3\x9F"},                               // ß has no lower case of its own
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},               // Deseret, outside the BMP
      {"\xE2\x84\xAA", "k"},                                  // the Kelvin sign
      {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},  // no case
      {"A\xFF" "B\xC3", "a\xFF" "b\xC3"},                     // invalid bytes are kept
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_to_lower(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qm
