// The runtime's failures: NSError values in the domain
// "ai.quillmoret.chromium.runtime" with the message as the description.
#pragma once

#include <string>

#include "platform/counted_object.h"
#include "platform/ns_error.h"

namespace qm::chromium_bridge {

inline constexpr const char* kRuntimeErrorDomain = "ai.quillmoret.chromium.runtime";

enum QuillmoretChromiumRuntimeErrorCode : long {
  kRuntimeErrorNotMainThread = 1,
  kRuntimeErrorApplicationProtocol = 2,
  kRuntimeErrorUnusableStorage = 3,
  kRuntimeErrorFrameworkNotLoaded = 4,
  kRuntimeErrorInitializeFailed = 5,
  kRuntimeErrorProfileInUse = 6,
};

using ErrorOut = qm::platform::Ref<NSError>*;

// Stores a runtime error in `error` when one is given; false, so callers
// can `return RuntimeError(...)`.
bool RuntimeError(ErrorOut error, QuillmoretChromiumRuntimeErrorCode code, std::string message);
// Passes a system error on unchanged.
bool PassError(ErrorOut error, qm::platform::Ref<NSError> cause);

}  // namespace qm::chromium_bridge
