// Small readings of the process the runtime bases decisions on.
#pragma once

#include <string>
#include <string_view>

#include "platform/ns_url.h"

namespace qm::chromium_bridge {

// True when one of the process's arguments after the program name equals
// `name` byte for byte.
bool HasProcessSwitch(std::string_view name);
// The main bundle is the runtime-smoke bundle.
bool IsRuntimeSmokeBundle();
// The URL's file-system representation, empty when it has none.
std::string FileSystemPath(const NSURL* url);

}  // namespace qm::chromium_bridge
