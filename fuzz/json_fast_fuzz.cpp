// The quick JSON reader against the library's own: whatever the quick one
// takes, the library reads to the same value, type for type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/json.h"
#include "base/json_fast.h"

namespace {

template <typename J>
bool same(const J& a, const J& b) {
  if (a.type() != b.type()) return false;
  if (a.is_number_float()) {
    const double x = a.template get<double>(), y = b.template get<double>();
    return std::memcmp(&x, &y, sizeof x) == 0;
  }
  if (a.is_array() || a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if ((a.is_object() && i.key() != j.key()) || !same(*i, *j)) return false;
    }
    return true;
  }
  return a == b;
}

template <typename J>
void check(std::string_view text, const std::optional<J>& quick) {
  if (!quick) return;
  J reference = J::parse(text.begin(), text.end(), nullptr, false);
  if (reference.is_discarded() || !same(*quick, reference)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, qm::read_json_fast(text));
  check(text, qm::read_ordered_json_fast(text));
  return 0;
}
