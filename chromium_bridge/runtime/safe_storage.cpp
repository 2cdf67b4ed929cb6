#include "chromium_bridge/runtime/safe_storage.h"

namespace qm::chromium_bridge {

NSString* QuillmoretChromiumResolvedSafeStorageServiceName() {
  static NSString* const service = NSString::immortal(kDefaultSafeStorageService);
  return service;
}

// The keychain and its probe come with the keychain facility of the
// platform layer; until then the key counts as not usable, so the runtime
// keeps browser storage session-only.
void QuillmoretChromiumStartSafeStorageProbe() {}

int32_t QuillmoretChromiumPrepareSafeStorage() { return 1; }

int32_t QuillmoretChromiumPrepareSafeStorageInProcess() { return 1; }

}  // namespace qm::chromium_bridge
