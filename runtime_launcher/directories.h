// Folder creation for the store's writers.
#pragma once

#include <sys/types.h>

#include <string>

namespace qm::runtime_launcher {

// Creates `path` and every missing parent, each new folder with `mode`
// (before the file-creation mask); whatever already exists is left as it
// is, for the caller to check.
// 0 or the errno of the failure.
int make_directories(const std::string& path, mode_t mode);

}  // namespace qm::runtime_launcher
