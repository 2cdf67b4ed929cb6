// The generated lower-case table (built from the Unicode character database
// by cmake/gen_unicode_lower.py); read through base/unicode_case.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qm::unicode_case_table {

struct LowerMapping {
  uint32_t code;
  uint32_t lower[3];  // unused places are 0
};

// Ascending by code; only code points whose lower case differs.
extern const LowerMapping kLowerMappings[];
extern const size_t kLowerMappingCount;

}  // namespace qm::unicode_case_table
