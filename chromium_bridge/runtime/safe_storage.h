// Preparation of the keychain key the engine encrypts saved data with,
// without any user interaction, before the engine starts. A separate probe
// process (this executable with "--prepare-chromium-safe-storage") does the
// keychain work, so a hanging keychain call can be killed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/authentication_context.h"
#include "platform/keychain.h"
#include "platform/ns_data.h"
#include "platform/ns_string.h"
#include "platform/ns_url.h"

namespace qm::chromium_bridge {

// "Quillmoret.dev", the default service name.
inline constexpr const char* kDefaultSafeStorageService = "Quillmoret.dev";

// The service name in use, resolved once per process from the bundle's
// "Chromium/cef_version.json" (not retained for the caller).
NSString* QuillmoretChromiumResolvedSafeStorageServiceName();
// Starts the keychain probe once per process.
void QuillmoretChromiumStartSafeStorageProbe();
// Starts the probe when needed and waits for it (up to 5 s); 0 the key is
// usable, anything else not.
int32_t QuillmoretChromiumPrepareSafeStorage();
// Runs `executable` with `arguments` and every stream on the null device for
// at most `timeout_seconds` (above 0, at most 10); its exit status, or 1.
int32_t QuillmoretChromiumRunSafeStorageProbe(const NSURL* executable, const std::vector<std::string>& arguments,
                                              double timeout_seconds);
// Prepares the key in this process; 0 or 1.
int32_t QuillmoretChromiumPrepareSafeStorageInProcess();
// The key of `service` (account "Chromium") read without any user interface,
// or null; `*status` is the keychain's status (the decode error when the
// result is not data).
qm::platform::Ref<NSData> CopySafeStoragePassword(const std::string& service,
                                                  const qm::platform::AuthenticationContext* context,
                                                  qm::platform::OSStatus* status);

}  // namespace qm::chromium_bridge
