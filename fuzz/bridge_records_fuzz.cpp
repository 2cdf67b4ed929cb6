// Feeds arbitrary bytes to the cloud bridge registry's reader, as a damaged or
// hand-edited records.json could. Whatever reads must write back to a form
// that reads again and then writes the same bytes.
// fuzz-sources: src/cloud_bridge/registry_codec.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cloud_bridge/registry.h"

using namespace qm::cloud_bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto records = parse_bridge_records(text);
  if (!records) return 0;
  auto written = write_bridge_records(*records);
  if (!written.ok()) return 0;  // a root that is not UTF-8
  auto again = parse_bridge_records(written.value());
  if (!again) std::abort();
  auto rewritten = write_bridge_records(*again);
  if (!rewritten.ok() || rewritten.value() != written.value()) std::abort();
  return 0;
}
