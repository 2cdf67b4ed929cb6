/*
 * Fills the caller's error slot for a failed runtime call and returns false, skipping the store
 * when no slot was given.
 */
#include "chromium_bridge/runtime/runtime_error.h"

namespace qm::chromium_bridge {

bool RuntimeError(ErrorOut error, QuillmoretChromiumRuntimeErrorCode code, std::string message) {
  if (error) *error = qm::platform::Ref<NSError>::adopt(NSError::create(kRuntimeErrorDomain, code, std::move(message)));
  return false;
}

bool PassError(ErrorOut error, qm::platform::Ref<NSError> cause) {
  if (error) *error = std::move(cause);
  return false;
}

}  // namespace qm::chromium_bridge
