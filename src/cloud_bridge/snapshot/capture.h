// Taking one source snapshot: every listed file's bytes copied once into a
// blob named by its SHA-256, and a manifest named by the tree's digest. A
// tree that changes while it is captured fails the capture ("source_busy:")
// rather than giving a manifest of bytes that never existed together.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "cloud_bridge/shared/text_result.h"
#include "cloud_bridge/snapshot/manifest.h"

namespace qm::cloud_bridge {

// Captures `root` into `store` (folders blobs/ and manifests/, and
// capture-cache.json). First cleans the store: manifests more than an hour
// old and not `retained` go, and so do blobs no kept manifest names. The
// caller serialises captures of one store.
TextResult<Snapshot> capture_source_snapshot(const std::string& root, const std::string& store,
                                             const std::string& epoch, uint64_t revision,
                                             const std::set<std::string>& retained);

// For tests: `at` runs at fixed points of a capture with the path concerned
// ("stamped": the file's stamp is taken and the copy has not opened it yet;
// "opened": the file is open and checked and no byte is read; "copied": all
// files are copied and the second listing has not run, path empty), and
// `content_reads` counts files whose bytes were read. "opened" comes from
// the threads that copy, several at once.
struct CaptureTestHooks {
  std::function<void(std::string_view point, const std::string& path)> at;
  std::atomic<uint64_t> content_reads{0};
};
void set_capture_test_hooks(CaptureTestHooks* hooks);

}  // namespace qm::cloud_bridge
