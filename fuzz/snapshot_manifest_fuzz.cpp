// Feeds arbitrary bytes to the source manifest reader, as a damaged or
// hand-edited manifest could. Whatever reads must write back to a text that
// reads again to the same manifest; the path rule must hold on any text.
// fuzz-sources: src/cloud_bridge/snapshot/manifest.cpp src/cloud_bridge/source_paths.cpp src/base/atomic_file.cpp src/base/paths.cpp
// fuzz-libs: -lutf8proc
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "cloud_bridge/snapshot/manifest.h"
#include "cloud_bridge/source_paths.h"

using namespace qm::cloud_bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)is_allowed_source_path(text);
  auto parsed = qm::parse_json_strict(text);
  if (!parsed) return 0;
  auto snapshot = read_snapshot(*parsed);
  if (!snapshot.ok()) return 0;
  for (const Entry& entry : snapshot.value().files) (void)is_allowed_source_path(entry.path);
  const std::string written = write_snapshot_manifest(snapshot.value());
  auto again = qm::parse_json_strict(written);
  if (!again) std::abort();
  auto reread = read_snapshot(*again);
  if (!reread.ok() || write_snapshot_manifest(reread.value()) != written) std::abort();
  if (reread.value().files != snapshot.value().files) std::abort();
  return 0;
}
