// Installation of the desktop driver's Linux archive into the computer
// home's runtime folder: downloaded with curl over HTTPS only, checked
// against its pinned SHA-256 before anything of it is unpacked, unpacked with
// tar. The archive's address and digest are settings:
// QUILLMORET_CUA_DRIVER_URL and QUILLMORET_CUA_DRIVER_SHA256.
#pragma once

#include <string>

#include "computer_host/status.h"

namespace qm::computer {

inline constexpr const char* kCuaDriverUrlVariable = "QUILLMORET_CUA_DRIVER_URL";
inline constexpr const char* kCuaDriverSha256Variable = "QUILLMORET_CUA_DRIVER_SHA256";
inline constexpr const char* kCuaDriverNotConfigured =
    "The CuaDriver download is not configured: set QUILLMORET_CUA_DRIVER_URL and QUILLMORET_CUA_DRIVER_SHA256";

// runtime/cua-driver in the computer home.
std::string native_driver_path(const std::string& computer_home);

// {"installed": true, "path"} when the driver is there already; after an
// install also "version" and "next". Otherwise the error text.
JsonOutcome install_native_driver(const std::string& computer_home);

}  // namespace qm::computer
