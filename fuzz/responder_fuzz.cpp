// Arbitrary output through the query filter, in rounds of varying size: it
// must not crash, and what it holds back stays within its cap.
// fuzz-sources: src/terminal_responder/responder.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "terminal_responder/responder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  qm::terminal_responder::TerminalResponder responder(static_cast<uint16_t>(data[0] % 50),
                                                      static_cast<uint16_t>(data[1] % 200));
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  size_t step = 1 + data[0] % 17;
  while (!rest.empty()) {
    auto piece = rest.substr(0, step);
    rest.remove_prefix(piece.size());
    (void)responder.filter(piece);
    if (responder.pending_size() >= qm::terminal_responder::kMaxPendingBytes) std::abort();
    step = 1 + (step * 7) % 23;
  }
  return 0;
}
