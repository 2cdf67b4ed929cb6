// The file manager calls of the Mac programs, with NSError failures.
#pragma once

#include <string>

#include "platform/counted_object.h"
#include "platform/ns_error.h"

namespace qm::platform {

// Creates the folder (and, with `intermediates`, its missing parents);
// an existing folder is success when `intermediates`.
bool create_directory(const std::string& path, bool intermediates, Ref<NSError>* error);
// Sets the permission bits of the entry (a final link is followed).
bool set_posix_permissions(const std::string& path, unsigned mode, Ref<NSError>* error);
// Removes the entry and, for a folder, everything in it (links are removed,
// not followed). A missing entry fails with the Cocoa error 4.
bool remove_item(const std::string& path, Ref<NSError>* error);

}  // namespace qm::platform
