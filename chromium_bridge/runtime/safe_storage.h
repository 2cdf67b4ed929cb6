// Preparation of the keychain key the engine encrypts saved data with.
#pragma once

#include <cstdint>

#include "platform/ns_string.h"

namespace qm::chromium_bridge {

// "Quillmoret.dev", the default service name.
inline constexpr const char* kDefaultSafeStorageService = "Quillmoret.dev";

// The service name in use, resolved once (not retained for the caller).
NSString* QuillmoretChromiumResolvedSafeStorageServiceName();
// Starts the keychain probe once per process.
void QuillmoretChromiumStartSafeStorageProbe();
// Waits for the probe (up to 5 s); 0 the key is usable, anything else not.
int32_t QuillmoretChromiumPrepareSafeStorage();
// Prepares the key in this process; 0 or 1.
int32_t QuillmoretChromiumPrepareSafeStorageInProcess();

}  // namespace qm::chromium_bridge
