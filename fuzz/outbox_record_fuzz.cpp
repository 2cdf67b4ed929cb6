// Feeds arbitrary bytes to the reader of held-item records, as a damaged or
// hand-edited outbox file could. A record that reads must write back to the
// same record, and that text must read again unchanged.
// fuzz-sources: src/artifact_outbox/store.cpp src/base/paths.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "artifact_outbox/store.h"

using namespace qm::artifact_outbox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto record = decode_outbox_record(text, &error)) {
    const std::string written = encode_outbox_record(*record);
    auto back = decode_outbox_record(written, &error);
    if (!back || encode_outbox_record(*back) != written || back->id != record->id || back->bytes != record->bytes) {
      std::abort();
    }
  }
  return 0;
}
