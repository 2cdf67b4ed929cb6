/*
 * Answers questions about the process from its arguments, main bundle identifier and URLs, keeping
 * no state of its own.
 */
#include "chromium_bridge/runtime/runtime_support.h"

#include "platform/main_bundle.h"
#include "platform/process_arguments.h"

namespace qm::chromium_bridge {

bool HasProcessSwitch(std::string_view name) {
  const auto& arguments = qm::platform::process_arguments();
  // Argument 0 is the program name; an empty list skips the loop.
  for (size_t i = 1; i < arguments.size(); ++i) {
    if (arguments[i] == name) return true;
  }
  return false;
}

bool IsRuntimeSmokeBundle() {
  return qm::platform::main_bundle_identifier() == "ai.quillmoret.chromium.runtime-smoke";
}

std::string FileSystemPath(const NSURL* url) { return url ? url->file_system_representation() : std::string(); }

}  // namespace qm::chromium_bridge
