// Session-only storage roots: ".ephemeral-session-<pid>-XXXXXX" folders
// inside the cache root, made for one run and removed in the background on
// one serial queue.
#pragma once

#include <memory>
#include <string>

#include "chromium_bridge/runtime/runtime_error.h"
#include "platform/counted_object.h"
#include "platform/dispatch_queue.h"
#include "platform/ns_url.h"

namespace qm::chromium_bridge {

inline constexpr const char* kEphemeralRootPrefix = ".ephemeral-session-";

// The queue "ai.quillmoret.chromium.session-storage-cleanup", made once.
qm::platform::SerialQueue& EphemeralStorageCleanupQueue();

// A new private (0700) session-only root inside `cache_root`, as a directory
// URL; null with the POSIX error in `error` on failure.
qm::platform::Ref<NSURL> CreateEphemeralCacheRootURL(const std::string& cache_root, ErrorOut error);

// Hands every leftover session-only root of a process that is gone (or of
// this one) to RemoveEphemeralCacheRootInBackground.
void RemoveStaleEphemeralCacheRoots(const std::string& cache_root);

// Queues the recursive removal of a copy of the URL's folder; nothing for
// null. A folder already gone is not an error; other failures are logged.
void RemoveEphemeralCacheRootInBackground(const NSURL* url);

}  // namespace qm::chromium_bridge
